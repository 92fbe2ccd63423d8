/*
 * Lists an agent's commits as text or JSON. history() turns the typed arguments into a limit, a
 * path and a level of detail, asks ops::agent_history once and returns a History; the two
 * renderers work from that, and its detail tells them which parts of each entry to show. The limit
 * has three meanings that must not be mixed up: no limit, none at all, and a count.
 */
#include <orv/cli/commands/log.hpp>

#include <charconv>
#include <memory>
#include <optional>

#include <orv/cli/changes_view.hpp>
#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/output.hpp>
#include <orv/cli/report.hpp>
#include <orv/cli/usage.hpp>
#include <orv/ops/history.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

struct LogArgs {
    std::string agent;
    std::optional<std::string> path;
    std::optional<std::string> max_count;  // as typed: git's way of reading it is ours
    bool stat = false;
    bool patch = false;
};

// `path` is kept as typed, for messages and JSON; the resolved one goes to the query alone.
// `none_asked` tells an empty list that was asked for from an agent without commits.
struct History {
    std::string agent;
    std::optional<std::string> path;
    ops::HistoryDetail detail = ops::HistoryDetail::Commits;
    std::vector<ops::HistoryEntry> commits;
    Clock clock;
    bool none_asked = false;  // -n 0
};

// As git reads -n: a count, 0 for none, any negative number for no limit.
std::expected<std::optional<std::size_t>, Failure> count_limit(const LogArgs& args,
                                                               const CLI::App& command,
                                                               const CommandLine& line) {
    if (!args.max_count) {
        return std::nullopt;
    }
    const std::string& text = *args.max_count;
    long long value = 0;
    // from_chars skips no blanks and takes no plus sign, so "+3" is refused; "3x" parses as 3 but
    // stops before the end and is refused too. A number too large for long long gives an error,
    // not a cut value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(
            usage_failure(mishap_text(usage_not_a_count("-n", text)), command, line));
    }
    // -1 and -20 alike become no limit; past this test the cast to an unsigned type cannot turn a
    // negative number into a huge count.
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(value);
}

std::expected<History, Failure> history(const LogArgs& args, const CLI::App& command,
                                        const CommandLine& line) {
    // The checks run before the -n 0 shortcut below, so a bad count, agent or path is refused even
    // when nothing is to be listed.
    auto limit = count_limit(args, command, line);
    if (!limit) {
        return std::unexpected(limit.error());
    }
    if (auto refused = refuse_unknown_agent(args.agent, RemovedAgents::Taken)) {
        return std::unexpected(*refused);
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    std::optional<std::string> path;
    if (args.path) {
        auto named = ops::worktree_path(args.agent, *args.path);
        if (!named) {
            return std::unexpected(
                Failure{mishap_text(outside_worktree(args.agent, *args.path)), "outside-worktree"});
        }
        path = std::move(*named);
    }
    // --patch wins when both flags are given; nothing is lost, as the text and JSON of a patch
    // carry the file list too.
    const ops::HistoryDetail detail = args.patch  ? ops::HistoryDetail::Patch
                                      : args.stat ? ops::HistoryDetail::Stat
                                                  : ops::HistoryDetail::Commits;
    History result{args.agent, args.path, detail, {}, local_clock(), false};
    // Compared as optionals, so that no limit does not match. It has to return here: the call
    // below passes 0 for no limit, and -n 0 would otherwise list everything.
    if (*limit == std::optional<std::size_t>(0)) {
        result.none_asked = true;  // as git: -n 0 lists nothing
        return result;
    }
    auto commits = ops::agent_history(args.agent, path, limit->value_or(0), detail);
    if (!commits) {
        return std::unexpected(failure_of(commits.error()));
    }
    result.commits = std::move(*commits);
    return result;
}

Report history_text(const History& history, const Options& options, std::size_t width) {
    Report report;
    // Said only when a query was made and found nothing; with -q or -n 0 an empty list prints
    // nothing.
    if (history.commits.empty() && !options.quiet && !history.none_asked) {
        report.line(history.path ? "no commit of " + history.agent + " changed " + *history.path
                                 : "no commits of " + history.agent + " yet");
    }
    Clock clock = history.clock;
    // A date on every line: the same day as today is still a day a person may look for.
    clock.now = Now{};
    bool first = true;
    for (const ops::HistoryEntry& entry : history.commits) {
        // Only entries with details are set apart by a blank line, and none comes before the
        // first.
        if (history.detail != ops::HistoryDetail::Commits && !first) {
            report.line("");
        }
        first = false;
        std::string text = paint(entry.short_commit, Paint::Commit, options.colour) + "  " +
                           clock_words(entry.time, clock) + "  " + entry.subject;
        if (entry.project) {
            text += "  (in " + *entry.project + ")";
        }
        report.line(text);
        if (history.detail == ops::HistoryDetail::Commits) {
            continue;
        }
        // Stat and patch both start with the counts; a commit with an empty patch adds no blank
        // line after them.
        report.out(stat_text(entry.changes.files, width, options.colour));
        if (history.detail == ops::HistoryDetail::Patch && !entry.changes.patch.empty()) {
            report.line("");
            report.out(patch_text(entry.changes.patch, options.colour));
        }
    }
    return report;
}

ordered_json history_json(const History& history) {
    ordered_json json = json_head();
    json["id"] = history.agent;
    json["agent"] = history.agent;
    json["path"] = history.path ? ordered_json(*history.path) : ordered_json(nullptr);
    json["commits"] = ordered_json::array();
    for (const ops::HistoryEntry& entry : history.commits) {
        // An entry without a project keeps the key, with null; files and patch are left out
        // altogether when they were not asked for.
        ordered_json commit = {
            {"commit", entry.commit},
            {"time", entry.time},
            {"subject", entry.subject},
            {"project", entry.project ? ordered_json(*entry.project) : ordered_json(nullptr)}};
        if (history.detail != ops::HistoryDetail::Commits) {
            commit["files"] = files_json(entry.changes.files);
        }
        if (history.detail == ops::HistoryDetail::Patch) {
            commit["patch"] = entry.changes.patch;
        }
        json["commits"].push_back(std::move(commit));
    }
    return json;
}

}  // namespace

void setup_log(CLI::App& parent, CommandLine& line) {
    // Held by the callback too, because parsing fills it after this function has returned.
    auto args = std::make_shared<LogArgs>();
    CLI::App* log = add_command(parent, line, "log", "An agent's commits, newest first",
                                "Each line: the short commit id, the date, the message's first "
                                "line and the project it was made in. With PATH, only the commits "
                                "that changed it. On a terminal the list goes through a pager "
                                "($ORV_PAGER, else $PAGER, else less).\n\nExample:\n  orv log "
                                "quill\n  orv log quill notes.md\n  orv log quill -n 3 --stat");
    complete_as(log->add_option("ID", args->agent, line.help.column("The agent"))->required(),
                ValueKind::AgentId, line);
    complete_as(log->add_option("PATH", args->path,
                                line.help.column("Only commits that changed this file")),
                ValueKind::AgentFile, line);
    // Bound to a string, not a number, so that count_limit decides what is valid and words the
    // refusal.
    log->add_option("-n,--max-count", args->max_count,
                    line.help.column("At most N commits (0: none; a negative N: all)"))
        ->option_text("N");
    log->add_flag("--stat", args->stat, line.help.column("Each commit's files, with counts"));
    log->add_flag("-p,--patch", args->patch, line.help.column("Each commit's patch"));
    add_pager_options(*log, line);
    add_json_flag(*log, line);
    run_with(*log, line, [args, log, &line] {
        auto result = history(*args, *log, line);
        if (!result) {
            return print(failed(result.error(), line.options));
        }
        if (line.options.json) {
            return print(json_report(history_json(*result), kDone));
        }
        return show(history_text(*result, line.options, line.help.width), line);
    });
}

}  // namespace orv::cli
