#include "cli/commands/log.hpp"

#include <memory>
#include <optional>

#include "cli/report.hpp"
#include "common/ops/history.hpp"
#include "common/tracked/errors.hpp"

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

struct LogArgs {
    std::string agent;
    std::optional<std::string> path;
    std::size_t max_count = 0;
};

struct History {
    std::string agent;
    std::optional<std::string> path;
    std::vector<ops::HistoryEntry> commits;
    Clock clock;
};

std::expected<History, Failure> history(const LogArgs& args) {
    if (const std::string unknown = unknown_agent(args.agent); !unknown.empty()) {
        return std::unexpected(Failure{unknown});
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words()});
    }
    auto commits = ops::agent_history(args.agent, args.path, args.max_count);
    if (!commits) {
        return std::unexpected(Failure{failure_words(commits.error())});
    }
    return History{args.agent, args.path, std::move(*commits), local_clock()};
}

Report history_text(const History& history, const Options& options) {
    Report report;
    if (history.commits.empty() && !options.quiet) {
        report.line(history.path ? "no commit of " + history.agent + " changed " + *history.path
                                 : "no commits of " + history.agent + " yet");
    }
    Clock clock = history.clock;
    // A date on every line: the same day as today is still a day a person may look for.
    clock.now = Now{};
    for (const ops::HistoryEntry& entry : history.commits) {
        std::string text =
            entry.short_commit + "  " + clock_words(entry.time, clock) + "  " + entry.subject;
        if (entry.project) {
            text += "  (in " + *entry.project + ")";
        }
        report.line(text);
    }
    return report;
}

ordered_json history_json(const History& history) {
    ordered_json json = json_head();
    json["agent"] = history.agent;
    json["path"] = history.path ? ordered_json(*history.path) : ordered_json(nullptr);
    json["commits"] = ordered_json::array();
    for (const ops::HistoryEntry& entry : history.commits) {
        json["commits"].push_back(
            {{"commit", entry.commit},
             {"time", entry.time},
             {"subject", entry.subject},
             {"project", entry.project ? ordered_json(*entry.project) : ordered_json(nullptr)}});
    }
    return json;
}

}  // namespace

void setup_log(CLI::App& parent, CommandLine& line) {
    auto args = std::make_shared<LogArgs>();
    CLI::App* log = add_command(parent, line, "log", "An agent's commits, newest first",
                                "Each line: the short commit id, the date, the message's first "
                                "line and the project it was made in. With PATH, only the commits "
                                "that changed it.\n\nExample:\n  orv log quill\n  orv log quill "
                                "notes.md");
    complete_as(log->add_option("ID", args->agent, line.help.column("The agent"))->required(),
                ValueKind::AgentId, line);
    complete_as(log->add_option("PATH", args->path,
                                line.help.column("Only commits that changed this file")),
                ValueKind::AgentFile, line);
    log->add_option("-n,--max-count", args->max_count, line.help.column("At most N commits"))
        ->option_text("N");
    add_json_flag(*log, line);
    run_with(*log, line, [args, &options = line.options] {
        auto result = history(*args);
        if (!result) {
            return print(failed(result.error()));
        }
        return print(options.json ? json_report(history_json(*result), kDone)
                                  : history_text(*result, options));
    });
}

}  // namespace orv::cli
