// `orv`: the command line of the library, for a person looking after a home. Parsing and help are
// CLI11's; every operation is the library's own (see commands.hpp).

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "cli/commands.hpp"

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace {

constexpr int kUsageError = 2;

constexpr const char* kHomeNote =
    "Works on the orv home: $ORV_HOME when set, else $XDG_DATA_HOME/orv, else "
    "~/.local/share/orv.\nExit status: 0 success, 1 a failed operation (message on stderr), 2 a "
    "usage error.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"orv: the agents' tracked repository, its worktrees and their sync to a remote.",
                 "orv"};
    app.footer(kHomeNote);
    app.set_version_flag("--version", "orv " ORV_VERSION);
    app.require_subcommand(1);

    std::string status_agent;
    bool status_json = false;
    CLI::App* status = app.add_subcommand(
        "status",
        "The home, the sync state in words, and each agent's worktree: branch, last "
        "commit, uncommitted and untracked files, ahead/behind origin, stash entries "
        "and set-aside salvage directories held for it.");
    status->add_option("AGENT", status_agent, "Only this agent");
    status->add_flag("--json", status_json,
                     "Print JSON for scripts (member names are stable; see the README)");

    CLI::App* sync = app.add_subcommand("sync", "Switch the sync to a remote on or off, or run it");
    sync->require_subcommand(1);
    std::string enable_url;
    CLI::App* enable = sync->add_subcommand(
        "enable",
        "Sync every agent's branch to URL after each commit. Clears the failure record (a "
        "failing or backing-off sync starts afresh) and re-points an existing origin to URL.");
    enable->add_option("URL", enable_url, "The remote repository, as git takes it")
        ->required()
        ->check(CLI::Validator(
            [](std::string& url) { return url.empty() ? std::string("URL is empty") : ""; }, "",
            "non-empty"));
    CLI::App* disable = sync->add_subcommand(
        "disable",
        "Stop syncing: the state becomes \"declined\" (the user said no); the remote URL is kept "
        "for a later `orv sync enable`.");
    std::vector<std::string> now_agents;
    CLI::App* now = sync->add_subcommand(
        "now", "Sync now, ignoring the back-off window; the outcome is recorded like any other.");
    now->add_option("AGENT", now_agents, "Only these agents (default: every agent)");

    std::string commit_agent;
    std::vector<std::string> commit_paths;
    std::string commit_message;
    CLI::App* commit = app.add_subcommand(
        "commit", "Commit files of an agent's worktree, then sync when sync is enabled");
    commit->add_option("AGENT", commit_agent, "The agent")->required();
    commit->add_option("PATH", commit_paths, "Files, relative to the agent's worktree")->required();
    commit->add_option("-m,--message", commit_message, "The commit message")->required();

    CLI::App* repair = app.add_subcommand(
        "repair",
        "Run the bootstrap, the legacy-layout migration and every agent's worktree checks, and "
        "report what was done");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : kUsageError;
    }

    try {
        if (status->parsed()) {
            return orv::cli::run_status(status_agent, status_json);
        }
        if (enable->parsed()) {
            return orv::cli::run_sync_enable(enable_url);
        }
        if (disable->parsed()) {
            return orv::cli::run_sync_disable();
        }
        if (now->parsed()) {
            return orv::cli::run_sync_now(now_agents);
        }
        if (commit->parsed()) {
            return orv::cli::run_commit(commit_agent, commit_paths, commit_message);
        }
        if (repair->parsed()) {
            return orv::cli::run_repair();
        }
    } catch (const orv::base::FatalError& error) {
        std::cerr << "orv: " << error.what() << "\n";
        return 1;
    }
    return kUsageError;
}
