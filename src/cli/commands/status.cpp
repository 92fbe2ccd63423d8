/*
 * Collects how the home, the sync and the agents stand, and prints it as text or JSON.
 * setup_status passes the parsed ID to run(), which has collect() fill a StatusView and hands that
 * to status_text or status_json. An empty ID stands for all agents throughout.
 */
#include <orv/cli/commands/status.hpp>

#include <memory>
#include <variant>

#include <orv/cli/report.hpp>
#include <orv/cli/status_view.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

// Reads only: a home that is not there stays not there.
std::expected<StatusView, Failure> collect(const std::string& agent, const Options& options) {
    StatusView view;
    view.home = owlery::home_location();
    view.home_exists = home_exists();
    // Naming an agent asks for detail just as -v does.
    view.detailed = options.verbose || !agent.empty();
    // A missing home is a valid answer, not a failure, unless an agent was named: then the refusal
    // for that agent comes first. Returning here also keeps the loads below from running without a
    // home.
    if (!view.home_exists) {
        if (!agent.empty()) {
            if (auto refused = refuse_unknown_agent(agent)) {
                return std::unexpected(*refused);
            }
        }
        return view;
    }
    view.sync = owlery::load_sync_settings();
    view.sync_unreadable = settings_unreadable();
    view.watch = watch::running_watch();
    if (agent.empty()) {
        // The deeper look into each worktree is made only when -v will show what it finds.
        auto all = ops::all_agent_status(options.verbose ? ops::StatusDepth::Worktree
                                                         : ops::StatusDepth::Refs);
        if (!all) {
            return std::unexpected(failure_of(all.error()));
        }
        view.agents = std::move(*all);
        return view;
    }
    // Checked before agent_status, so that a mistyped ID gets the refusal's words rather than a
    // failure from reading its status.
    if (auto refused = refuse_unknown_agent(agent)) {
        return std::unexpected(*refused);
    }
    auto status = ops::agent_status(agent);
    if (!status) {
        return std::unexpected(failure_of(status.error()));
    }
    view.agents.push_back(std::move(*status));
    return view;
}

int run(const std::string& agent, const Options& options) {
    // Read once, so all the ages in one answer are counted from the same moment.
    const Clock clock = local_clock();
    auto view = collect(agent, options);
    if (!view) {
        return print(failed(view.error(), options));
    }
    if (options.json) {
        return print(json_report(status_json(*view, clock), kDone));
    }
    Report report;
    report.out(status_text(*view, clock));
    return print(report);
}

}  // namespace

void setup_status(CLI::App& parent, CommandLine& line) {
    auto agent = std::make_shared<std::string>();
    CLI::App* status = add_command(
        parent, line, "status", "The home, the sync, and one line per agent",
        "Reads only: it never creates the home or anything in it. With ID (or -v), each agent's "
        "details: worktree, branch, last commit, uncommitted and untracked files, how it stands "
        "against the remote, stash entries and set-aside files held for it.\n\nExample:\n  orv "
        "status\n  orv status quill\n  orv status --json");
    // Not required: when it is left out the string stays empty, which collect() takes as all
    // agents.
    complete_as(status->add_option("ID", *agent, line.help.column("Only this agent, in detail")),
                ValueKind::AgentId, line);
    add_json_flag(*status, line);
    run_with(*status, line, [agent, &options = line.options] { return run(*agent, options); });
}

}  // namespace orv::cli
