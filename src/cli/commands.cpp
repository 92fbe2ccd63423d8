#include "cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cli/status_view.hpp"
#include "cli/terminal.hpp"
#include "cli/words.hpp"
#include "common/git/runner.hpp"
#include "common/ops/agents.hpp"
#include "common/ops/commit.hpp"
#include "common/ops/control.hpp"
#include "common/ops/history.hpp"
#include "common/ops/repair.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/bookkeeping.hpp"
#include "common/tracked/errors.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
namespace chrono = std::chrono;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The person's clock: now, and the local offset from UTC (from the C library's time zone).
Clock local_clock() {
    const Now now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
    Clock clock{now, 0s};
    const std::time_t t = chrono::system_clock::to_time_t(now);
    if (const std::tm* local = std::localtime(&t)) {
        const chrono::sys_days day = chrono::year(local->tm_year + 1900) /
                                     chrono::month(static_cast<unsigned>(local->tm_mon + 1)) /
                                     chrono::day(static_cast<unsigned>(local->tm_mday));
        const Now as_if_utc = day + chrono::hours(local->tm_hour) + chrono::minutes(local->tm_min) +
                              chrono::seconds(local->tm_sec);
        clock.utc_offset = as_if_utc - now;
    }
    return clock;
}

// git's own text ends in a newline; the line gets exactly one. No secret is ever printed.
int fail(std::string_view message, int code = kFailed) {
    std::cerr << "orv: " << without_secrets(base::trim_end(message)) << "\n";
    return code;
}

void print_json(const ordered_json& json) {
    std::cout << json.dump(2) << "\n";
}

std::string path_text(const fs::path& path) {
    return platform::path_to_utf8_lossy(path);
}

bool home_exists() {
    return platform::exists_following_links(owlery::home_location());
}

bool settings_unreadable() {
    return platform::exists_following_links(owlery::layout_location().settings()) &&
           !owlery::read_stored_sync_settings();
}

// The settings as stored, read without creating a home that is not there.
owlery::SyncSettings stored_settings() {
    return home_exists() ? owlery::load_sync_settings() : owlery::SyncSettings{};
}

// The reason the sync records for a failed git run, so that a failure seen now reads as it will
// in `orv status` later.
std::string recorded_reason(const git::GitError& error) {
    if (std::holds_alternative<git::SpawnFailed>(error)) {
        return "spawn-failed";
    }
    if (std::holds_alternative<git::TimedOut>(error)) {
        return "timeout";
    }
    if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
        return sync::is_remote_missing(failed->stderr_text) ? "remote-404"
                                                            : "nonzero: " + failed->stderr_text;
    }
    return "io: " + git::message(error);
}

// A failed sync in two sentences (and git's own words with -v).
std::string sync_failure_words(const git::GitError& error, const Options& options) {
    const owlery::SyncSettings settings = stored_settings();
    const std::string reason = recorded_reason(error);
    const ReasonWords words = explain_reason(reason, settings.remote_url.value_or(""));
    std::string text = words.what + ". " + words.next;
    if (options.verbose) {
        if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
            text += "\ngit said:\n" + std::string(base::trim_end(failed->stderr_text));
        }
    }
    return text;
}

// Every command that works on a repository needs git; when it cannot be started, that is said
// once, in words a person can act on, before anything else is tried.
bool git_can_start() {
    auto version = git::run_git({.args = {"--version"}, .limit = git::limits::kStartCheck});
    return version || !std::holds_alternative<git::SpawnFailed>(version.error());
}

int git_missing() {
    return fail(
        "git cannot be started: install git, or put it on PATH (orv keeps every agent's files in "
        "a git repository)");
}

std::string agents_list_words(const std::vector<ops::KnownAgent>& agents) {
    std::string ids;
    for (const ops::KnownAgent& known : agents) {
        ids += (ids.empty() ? "" : ", ") + known.id;
    }
    return ids;
}

bool is_agent(const ops::KnownAgent& known) {
    return known.has_directory || known.has_branch;
}

std::vector<ops::KnownAgent> existing_agents() {
    std::vector<ops::KnownAgent> agents = ops::known_agents();
    std::erase_if(agents, [](const ops::KnownAgent& known) { return !is_agent(known); });
    return agents;
}

// Commands other than `agent add` never create an agent: a mistyped id is an error that changes
// nothing. Empty text when the agent exists; else the message.
std::string unknown_agent(const std::string& id) {
    if (auto refused = tracked::id_refusal(id)) {
        return refused->message();
    }
    const std::vector<ops::KnownAgent> agents = existing_agents();
    if (std::any_of(agents.begin(), agents.end(),
                    [&id](const ops::KnownAgent& known) { return known.id == id; })) {
        return {};
    }
    if (agents.empty()) {
        return "no agent " + id + " (no agents yet: `orv agent add " + id + "` creates it)";
    }
    return "no agent " + id + " (agents: " + agents_list_words(agents) + ")";
}

// What a long step says on the terminal while it runs.
ops::WorkProgress progress_on(StatusLine& line, const std::string& id, std::string suffix = "") {
    return [&line, id, suffix](ops::WorkStep step) {
        switch (step) {
            case ops::WorkStep::WaitingForWriter:
                line.show("waiting for another writer on " + id + "\u2026" + suffix);
                break;
            case ops::WorkStep::Syncing:
                line.show("syncing " + id + "\u2026" + suffix);
                break;
        }
    };
}

std::string_view sync_outcome_text(ops::SyncAfterCommit sync) {
    switch (sync) {
        case ops::SyncAfterCommit::Off:
            return "off";
        case ops::SyncAfterCommit::Stopped:
            return "stopped";
        case ops::SyncAfterCommit::Pushed:
            return "pushed";
        case ops::SyncAfterCommit::Failed:
            return "failed";
        case ops::SyncAfterCommit::BackingOff:
            return "backing-off";
    }
    return "";
}

// What became of a commit's sync, for people (on standard error when the data stayed here) and
// the exit status.
int report_commit(const std::string& id, const ops::CommitOutcome& outcome, const Options& options,
                  const std::string& what = "committed") {
    const owlery::SyncSettings settings = stored_settings();
    const Clock clock = local_clock();
    const bool synced =
        outcome.sync == ops::SyncAfterCommit::Off || outcome.sync == ops::SyncAfterCommit::Pushed;
    if (options.json) {
        ordered_json json = json_head();
        json["agent"] = id;
        json["commit"] = outcome.commit ? ordered_json(*outcome.commit) : ordered_json(nullptr);
        json["sync"] = {
            {"outcome", sync_outcome_text(outcome.sync)},
            {"reason", outcome.sync_error
                           ? ordered_json(without_secrets(recorded_reason(*outcome.sync_error)))
                           : ordered_json(nullptr)},
            {"next_retry_after_ts",
             outcome.sync == ops::SyncAfterCommit::BackingOff && settings.next_retry_after_ts
                 ? ordered_json(*settings.next_retry_after_ts)
                 : ordered_json(nullptr)}};
        print_json(json);
        return synced ? kDone : kNotSynced;
    }
    if (!outcome.commit) {
        if (!options.quiet) {
            std::cout << "nothing to commit for " << id << "\n";
        }
        return kDone;
    }
    if (!options.quiet) {
        std::cout << what << " " << outcome.commit->substr(0, 7) << " to " << id << "\n";
    }
    const std::string url = url_for_display(settings.remote_url.value_or(""));
    switch (outcome.sync) {
        case ops::SyncAfterCommit::Off:
            return kDone;
        case ops::SyncAfterCommit::Pushed:
            if (!options.quiet) {
                std::cout << "pushed to " << url << "\n";
            }
            return kDone;
        case ops::SyncAfterCommit::Failed:
            return fail(
                "committed, but not synced: " + sync_failure_words(*outcome.sync_error, options) +
                    " Retried " + retry_words(settings, clock) + ", or now by `orv sync now`.",
                kNotSynced);
        case ops::SyncAfterCommit::BackingOff:
            return fail("committed, but not synced yet: an earlier sync failed; retried " +
                            retry_words(settings, clock) +
                            ", or now by `orv sync now` (`orv status` says why it failed).",
                        kNotSynced);
        case ops::SyncAfterCommit::Stopped:
            return fail(
                "committed, but not synced: sync is " + describe_sync(settings, clock, false),
                kNotSynced);
    }
    return kDone;
}

std::string_view repair_words(ops::WorktreeRepair what) {
    switch (what) {
        case ops::WorktreeRepair::Present:
            return "worktree present";
        case ops::WorktreeRepair::Added:
            return "worktree added from its branch";
        case ops::WorktreeRepair::Salvaged:
            return "directory held files but was no worktree: salvaged into a new worktree";
        case ops::WorktreeRepair::Failed:
            return "failed";
    }
    return "";
}

std::string_view repair_json_words(ops::WorktreeRepair what) {
    switch (what) {
        case ops::WorktreeRepair::Present:
            return "present";
        case ops::WorktreeRepair::Added:
            return "added";
        case ops::WorktreeRepair::Salvaged:
            return "salvaged";
        case ops::WorktreeRepair::Failed:
            return "failed";
    }
    return "";
}

}  // namespace

int run_agent_add(const std::string& id, const Options& options) {
    if (auto refused = tracked::id_refusal(id)) {
        return fail(refused->message());
    }
    if (!git_can_start()) {
        return git_missing();
    }
    auto added = ops::add_agent(id);
    if (!added) {
        return fail(tracked::message(added.error()));
    }
    if (!options.quiet) {
        std::cout << (added->created ? "added agent " : "agent ") << id
                  << (added->created ? "" : " exists already") << ": " << path_text(added->worktree)
                  << "\n";
    }
    return kDone;
}

int run_agent_list(const Options& options) {
    const std::vector<ops::KnownAgent> agents = existing_agents();
    if (options.json) {
        ordered_json json = json_head();
        json["agents"] = ordered_json::array();
        for (const ops::KnownAgent& known : agents) {
            json["agents"].push_back(known.id);
        }
        print_json(json);
        return kDone;
    }
    for (const ops::KnownAgent& known : agents) {
        std::cout << known.id << "\n";
    }
    return kDone;
}

int run_status(const std::string& agent, const Options& options) {
    const Clock clock = local_clock();
    StatusView view;
    view.home = owlery::home_location();
    view.home_exists = home_exists();
    view.detailed = options.verbose || !agent.empty();
    if (view.home_exists) {
        view.sync = owlery::load_sync_settings();
        view.sync_unreadable = settings_unreadable();
        if (agent.empty()) {
            auto all = ops::all_agent_status(options.verbose ? ops::StatusDepth::Worktree
                                                             : ops::StatusDepth::Refs);
            if (!all) {
                return std::holds_alternative<tracked::GitUnavailable>(all.error())
                           ? git_missing()
                           : fail(tracked::message(all.error()));
            }
            view.agents = std::move(*all);
        } else {
            if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
                return fail(unknown);
            }
            auto status = ops::agent_status(agent);
            if (!status) {
                return std::holds_alternative<tracked::GitUnavailable>(status.error())
                           ? git_missing()
                           : fail(tracked::message(status.error()));
            }
            view.agents.push_back(std::move(*status));
        }
    } else if (!agent.empty()) {
        return fail(unknown_agent(agent));
    }
    if (options.json) {
        print_json(status_json(view, clock));
    } else {
        std::cout << status_text(view, clock);
    }
    return kDone;
}

int run_sync_enable(const std::string& url, const Options& options) {
    auto enabled = ops::enable_sync(url);
    if (!enabled) {
        return fail(tracked::message(enabled.error()));
    }
    if (!options.quiet) {
        std::cout << "sync on, to " << url_for_display(enabled->remote_url) << "\n";
        if (enabled->previous_origin) {
            std::cout << "origin moved from " << url_for_display(*enabled->previous_origin) << "\n";
        }
    }
    if (url_has_password(enabled->remote_url)) {
        std::cerr << "orv: warning: the URL holds a password, which is now stored as typed in "
                     "settings.json and in the repository's configuration. A credential helper "
                     "keeps it out of both: store it there (`git help credential`), then run `orv "
                     "sync enable "
                  << url_for_display(enabled->remote_url) << "`.\n";
    }
    return kDone;
}

int run_sync_disable(const Options& options) {
    if (auto disabled = ops::disable_sync(); !disabled) {
        return fail(disabled.error().message());
    }
    if (!options.quiet) {
        std::cout << "sync " << describe_sync(owlery::load_sync_settings(), local_clock(), false)
                  << "\n";
    }
    return kDone;
}

int run_sync_now(const std::vector<std::string>& agents, const Options& options) {
    const owlery::SyncSettings settings = stored_settings();
    if (settings.state != owlery::SyncState::Enabled) {
        return fail("nothing synced: sync is " + describe_sync(settings, local_clock(), false));
    }
    for (const std::string& id : agents) {
        if (const std::string unknown = unknown_agent(id); !unknown.empty()) {
            return fail(unknown);
        }
    }
    if (!git_can_start()) {
        return git_missing();
    }
    std::vector<std::string> ids = agents;
    if (ids.empty()) {
        for (const ops::KnownAgent& known : existing_agents()) {
            ids.push_back(known.id);
        }
    }
    ordered_json results = ordered_json::array();
    StatusLine line(options.quiet || options.json);
    int code = kDone;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string count =
            ids.size() > 1 ? " (" + std::to_string(i + 1) + "/" + std::to_string(ids.size()) + ")"
                           : "";
        auto synced = ops::sync_agent_now(ids[i], progress_on(line, ids[i], count));
        line.clear();
        ordered_json result = {{"agent", ids[i]}, {"outcome", "pushed"}, {"reason", nullptr}};
        if (!synced) {
            result["outcome"] = "failed";
            result["reason"] = without_secrets(tracked::message(synced.error()));
            code = options.json ? kFailed : fail(ids[i] + ": " + tracked::message(synced.error()));
        } else if (synced->error) {
            result["outcome"] = "failed";
            result["reason"] = without_secrets(recorded_reason(*synced->error));
            code =
                options.json
                    ? kFailed
                    : fail(ids[i] + ": not synced: " + sync_failure_words(*synced->error, options));
        } else if (synced->run == sync::SyncRun::Off) {
            result["outcome"] = "off";
            code = options.json ? kFailed : fail(ids[i] + ": not synced: sync was turned off");
        } else if (!options.quiet && !options.json) {
            std::cout << ids[i] << ": pushed\n";
        }
        results.push_back(std::move(result));
    }
    if (options.json) {
        ordered_json json = json_head();
        json["agents"] = std::move(results);
        print_json(json);
    } else if (ids.empty() && !options.quiet) {
        std::cout << "no agents to sync\n";
    }
    return code;
}

int run_commit(const std::string& agent, const std::vector<std::string>& paths,
               const std::string& message, const Options& options) {
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        return fail(unknown);
    }
    if (!git_can_start()) {
        return git_missing();
    }
    StatusLine line(options.quiet || options.json);
    auto committed = ops::commit_and_sync(agent, paths, message, progress_on(line, agent));
    line.clear();
    if (!committed) {
        return fail(tracked::message(committed.error()));
    }
    return report_commit(agent, *committed, options);
}

int run_log(const std::string& agent, const std::optional<std::string>& path, std::size_t max_count,
            const Options& options) {
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        return fail(unknown);
    }
    if (!git_can_start()) {
        return git_missing();
    }
    auto history = ops::agent_history(agent, path, max_count);
    if (!history) {
        return fail(tracked::message(history.error()));
    }
    if (options.json) {
        ordered_json json = json_head();
        json["agent"] = agent;
        json["path"] = path ? ordered_json(*path) : ordered_json(nullptr);
        json["commits"] = ordered_json::array();
        for (const ops::HistoryEntry& entry : *history) {
            json["commits"].push_back({{"commit", entry.commit},
                                       {"time", entry.time},
                                       {"subject", entry.subject},
                                       {"project", entry.project ? ordered_json(*entry.project)
                                                                 : ordered_json(nullptr)}});
        }
        print_json(json);
        return kDone;
    }
    if (history->empty() && !options.quiet) {
        std::cout << (path ? "no commit of " + agent + " changed " + *path
                           : "no commits of " + agent + " yet")
                  << "\n";
    }
    Clock clock = local_clock();
    // A date on every line: the same day as today is still a day a person may look for.
    clock.now = Now{};
    for (const ops::HistoryEntry& entry : *history) {
        std::cout << entry.short_commit << "  " << clock_words(entry.time, clock) << "  "
                  << entry.subject;
        if (entry.project) {
            std::cout << "  (in " << *entry.project << ")";
        }
        std::cout << "\n";
    }
    return kDone;
}

int run_restore(const std::string& agent, const std::string& path, const std::string& commit,
                bool force, const Options& options) {
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        return fail(unknown);
    }
    if (!git_can_start()) {
        return git_missing();
    }
    StatusLine line(options.quiet || options.json);
    auto restored = ops::restore_path(agent, path, commit, force, progress_on(line, agent));
    line.clear();
    if (!restored) {
        if (const auto* error = std::get_if<tracked::TrackedError>(&restored.error())) {
            return fail(tracked::message(*error));
        }
        const auto& refused = std::get<ops::RestoreRefused>(restored.error());
        switch (refused.why) {
            case ops::RestoreRefused::Why::UnknownCommit:
                return fail("no commit " + commit + " (`orv log " + agent + " " + path +
                            "` lists the commits that changed it)");
            case ops::RestoreRefused::Why::NotInHistory:
                return fail(commit + " is not in " + agent + "'s history (`orv log " + agent + " " +
                            path + "` lists it)");
            case ops::RestoreRefused::Why::NotAtCommit:
                return fail(path + " did not exist at " + commit);
            case ops::RestoreRefused::Why::UncommittedChanges:
                return fail(path +
                            " has changes nobody committed; commit them first (`orv commit " +
                            agent + " " + path + " -m ...`), or add --force to overwrite them");
        }
    }
    if (!restored->commit.commit && !options.json) {
        if (!options.quiet) {
            std::cout << path << " is already as it was at " << commit << "; nothing to commit\n";
        }
        return kDone;
    }
    return report_commit(agent, restored->commit, options,
                         "restored " + path + " from " + commit + " as");
}

int run_path(const std::string& agent, const Options&) {
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        return fail(unknown);
    }
    const fs::path worktree = owlery::layout_location().agent(agent);
    if (!platform::exists_following_links(worktree / ".git")) {
        return fail(agent + " has no worktree just now; `orv repair` brings it back");
    }
    std::cout << path_text(worktree) << "\n";
    return kDone;
}

int run_repair(const Options& options) {
    if (!git_can_start()) {
        return git_missing();
    }
    auto repaired = ops::repair_home();
    if (!repaired) {
        return fail(tracked::message(repaired.error()));
    }
    int code = kDone;
    if (options.json) {
        ordered_json json = json_head();
        json["repository"] = path_text(repaired->repository);
        json["bootstrapped"] = repaired->bootstrapped;
        json["migrated"] = repaired->migrated;
        json["migration_error"] = repaired->migration_error
                                      ? ordered_json(*repaired->migration_error)
                                      : ordered_json(nullptr);
        json["agents"] = ordered_json::array();
        for (const ops::AgentRepair& agent : repaired->agents) {
            json["agents"].push_back(
                {{"id", agent.id},
                 {"worktree", repair_json_words(agent.worktree)},
                 {"cleared_stale_lock", agent.cleared_stale_lock},
                 {"error", agent.error ? ordered_json(*agent.error) : ordered_json(nullptr)}});
            if (agent.error) {
                code = kFailed;
            }
        }
        print_json(json);
        return repaired->migration_error ? kFailed : code;
    }
    const std::string repository = path_text(repaired->repository);
    std::cout << "repository: " << (repaired->bootstrapped ? "created " : "present ") << repository
              << "\n";
    if (repaired->migration_error) {
        code = fail("legacy layout: " + *repaired->migration_error);
    } else if (repaired->migrated > 0) {
        std::cout << "legacy layout: migrated " << repaired->migrated << " agents\n";
    } else {
        std::cout << "legacy layout: nothing to migrate\n";
    }
    for (const ops::AgentRepair& agent : repaired->agents) {
        if (agent.error) {
            code = fail(agent.id + ": " + *agent.error);
            continue;
        }
        std::cout << agent.id << ": " << repair_words(agent.worktree)
                  << (agent.cleared_stale_lock ? "; removed a stale index.lock" : "") << "\n";
    }
    if (repaired->agents.empty()) {
        std::cout << "no agents\n";
    }
    for (const ops::RepairCheck& check : repaired->checks) {
        if (check.outcome == ops::CheckOutcome::Fixed) {
            std::cout << check.what << ": " << check.detail << "\n";
        } else if (check.outcome == ops::CheckOutcome::StillWrong) {
            code = fail(check.what + ": " + check.detail + "; next: " + check.next_step);
        }
    }
    return repaired->still_broken() ? 1 : code;
}

}  // namespace orv::cli
