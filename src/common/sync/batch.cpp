/*
 * Pushes many agents' branches to origin together and sorts out what each push did. sync_many
 * groups the branches into as few pushes as the command line allows, and on a failed push reads
 * git's standard error with pushed_branches to tell the branches that arrived from those left
 * behind. When there is no such table, fails_for_every_branch decides whether the round ends with
 * one recorded failure or the branches are tried singly through sync_telling. The success of the
 * shared pushes is recorded before those single syncs start. unpushed_agents serves callers that
 * do not know which agents have something to push: it compares the local refs with the stored
 * copies of origin's, without contacting the remote.
 */
#include <orv/sync/batch.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <variant>

#include <orv/base/utf8.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/refusal.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/run_stop.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/remote_run.hpp>
#include <orv/sync/set_aside.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;

// Far below the 32,767 characters of a Windows command line, with room for git's own options.
constexpr std::size_t kMaxRefspecChars = 16000;

bool holds(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The branches in pushes whose command lines stay short enough.
std::vector<std::vector<std::string>> in_pushes(const std::vector<std::string>& branches) {
    std::vector<std::vector<std::string>> pushes;
    // Starting at the limit makes the first branch open a push, so back() below is never called on
    // an empty list, and no branches give no pushes. Names of 99 characters count 100 each with
    // their blank: 160 fill one push and the 161st opens the next. A name longer than the limit
    // still gets a push of its own.
    std::size_t length = kMaxRefspecChars;
    for (const std::string& branch : branches) {
        if (length + branch.size() + 1 > kMaxRefspecChars) {
            pushes.emplace_back();
            length = 0;
        }
        pushes.back().push_back(branch);
        length += branch.size() + 1;
    }
    return pushes;
}

}  // namespace

std::vector<PushedBranch> pushed_branches(std::string_view git_stderr) {
    std::vector<PushedBranch> found;
    for (std::string_view line : base::split(git_stderr, '\n')) {
        line = base::trim(line);
        const std::size_t arrow = line.find(" -> ");
        // "remote: ..." lines are the remote's own words, which may hold anything.
        if (arrow == std::string_view::npos || line.starts_with("remote:")) {
            continue;
        }
        // Skips the four characters of " -> ", then cuts at the next blank: "! [rejected] a-quill
        // -> a-quill (fetch first)" gives "a-quill". Without a blank, find returns npos and the
        // whole rest is the name.
        std::string_view to = line.substr(arrow + 4);
        to = to.substr(0, to.find(' '));
        if (to.empty()) {
            continue;
        }
        // Git indents the flag that opens each row, so the '!' is first only because the line was
        // trimmed above.
        found.push_back({std::string(to),
                         line.starts_with('!') ? BranchPushed::Refused : BranchPushed::Pushed,
                         std::string(line)});
    }
    return found;
}

bool fails_for_every_branch(const git::GitError& error) {
    const auto* exit = std::get_if<git::NonZeroExit>(&error);
    if (exit == nullptr) {
        return true;  // timed out, could not start, could not be waited for
    }
    // The size test has to come before the broader ones: git's "RPC failed; HTTP 413 ..." also
    // contains "RPC failed", which would end the round instead of splitting the push.
    const std::string_view text = exit->stderr_text;
    // A push too large for the server is the one thing one push per branch mends.
    if (holds(text, "HTTP 413") || holds(text, "returned error: 413")) {
        return false;
    }
    switch (git::classify_refusal(text)) {
        case git::Refusal::DubiousOwnership:
        case git::Refusal::RemoteMissing:
        case git::Refusal::CredentialsNeeded:
        case git::Refusal::CredentialsRefused:
        case git::Refusal::HostKeyUnknown:
        case git::Refusal::KeyRefused:
        case git::Refusal::HostNotFound:
        case git::Refusal::HostUnreachable:
        case git::Refusal::NotARepository:
            return true;
        // Other refusals may concern one branch only, so the text below decides; when nothing
        // there matches, the answer is false and the branches get their own tries.
        default:
            break;
    }
    // A server error, or a connection lost half-way.
    return holds(text, "returned error: 5") || holds(text, "RPC failed") ||
           holds(text, "remote end hung up") || holds(text, "Could not read from remote") ||
           holds(text, "early EOF") || holds(text, "Connection reset");
}

std::vector<std::string> unpushed_agents() {
    const owlery::Layout layout = owlery::home_layout();
    auto listed = git::run_git({.place = git::Place::Bare,
                                .dir = layout.seed(),
                                .args = {"for-each-ref", "--format=%(refname) %(objectname)",
                                         "refs/heads/", "refs/remotes/origin/"},
                                .limit = git::limits::kLocalQuery});
    std::vector<std::string> agents;
    // A listing that fails reads as nothing to push; the caller is not told of the failure.
    if (!listed) {
        return agents;
    }
    const std::string heads = "refs/heads/" + std::string(owlery::kAgentBranchPrefix);
    const std::string remote = "refs/remotes/origin/" + std::string(owlery::kAgentBranchPrefix);
    std::map<std::string, std::string> local;
    std::map<std::string, std::string> pushed;
    for (std::string_view line : base::split(*listed, '\n')) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) {
            continue;
        }
        const std::string_view ref = line.substr(0, blank);
        const std::string object(base::trim(line.substr(blank + 1)));
        if (ref.starts_with(heads)) {
            local[std::string(ref.substr(heads.size()))] = object;
        } else if (ref.starts_with(remote)) {
            pushed[std::string(ref.substr(remote.size()))] = object;
        }
    }
    // An id becomes part of a path below, so a branch whose remainder holds a slash, a dot or
    // anything else outside this set is passed over, as is an empty one.
    const auto is_id = [](const std::string& id) {
        return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        });
    };
    for (const auto& [id, object] : local) {
        if (!is_id(id)) {
            continue;
        }
        // Only object ids are compared, not ancestry: any difference from origin's copy lists the
        // agent. The worktree must exist too, because a sync of the branch alone works in it.
        const auto there = pushed.find(id);
        if ((there == pushed.end() || there->second != object) &&
            platform::entry_exists(layout.agent(id) / ".git")) {
            agents.push_back(id);
        }
    }
    return agents;
}

BatchReport sync_many(const std::vector<std::string>& agents, const owlery::SyncSettings& settings,
                      std::chrono::milliseconds hold_patience) {
    BatchReport report;
    if (agents.empty() || settings.state != owlery::SyncState::Enabled) {
        return report;
    }
    const owlery::Layout layout = owlery::home_layout();
    clear_locks_of_dead_remote_runs();
    // As a worktree's ensure would have: a home whose agents were made before sync was enabled
    // has no origin until then.
    ensure_origin_remote(layout.agent(agents.front()), settings);
    // Holds positions in report.agents, since references would dangle as the vector grows. The
    // agents must be distinct: a repeated one would take over the position of its first entry.
    std::map<std::string, std::size_t> by_branch;
    std::vector<std::string> branches;
    for (const std::string& agent : agents) {
        by_branch[owlery::agent_branch(agent)] = report.agents.size();
        branches.push_back(owlery::agent_branch(agent));
        SyncReport pushed;
        // Success is assumed here; the steps below overwrite the report where a branch meets
        // something else.
        pushed.run = SyncRun::Pushed;
        report.agents.push_back({agent, std::move(pushed)});
    }
    // The remote's origin as the configuration writes it decides whether ssh may be involved;
    // unknown counts as may.
    const git::SettledRemoteTransport transport(layout.seed(), std::nullopt,
                                                git::limits::kSyncStep);
    SyncRecords records;
    // Taken before the first push, so that save_sync_records can tell a failure another sync
    // recorded meanwhile and count both as one incident.
    records.seen_at_start = failure_seen(settings);
    std::vector<std::string> alone;  // branches for a sync of their own
    bool any_pushed = false;
    for (const std::vector<std::string>& push : in_pushes(branches)) {
        std::vector<std::string> args = git::for_remote({"push", "origin"});
        args.insert(args.end(), push.begin(), push.end());
        auto pushed = remote_run(std::move(args), git::limits::kSyncStep);
        ++report.pushes;
        // Asked before the result is looked at: a run ended by the stop would otherwise pass for a
        // failure of the remote.
        if (platform::runs_stopped_here()) {
            return report;
        }
        if (pushed) {
            any_pushed = true;
            continue;
        }
        const auto* exit = std::get_if<git::NonZeroExit>(&pushed.error());
        const std::vector<PushedBranch> table =
            exit ? pushed_branches(exit->stderr_text) : std::vector<PushedBranch>{};
        // A table, even one of refusals only, shows that the remote answered, so only a push
        // without one can count as failed as a whole. A push of a single branch counts whatever
        // the reason, as sending it alone would repeat the same push.
        if (table.empty() && (push.size() == 1 || fails_for_every_branch(pushed.error()))) {
            // The remote as a whole: one failure for all of them, and no more pushes now.
            records.outcomes.push_back(pushed);
            // Each agent's report carries the error, but only one outcome was added above: a 503
            // for three branches raises the failure count by one, not three.
            for (const std::string& branch : push) {
                report.agents[by_branch[branch]].report.error = pushed.error();
            }
            save_sync_records(records);
            return report;
        }
        // For instance, three branches refused with HTTP 413: there is no table and the failure is
        // not the remote's as a whole, so each is tried alone.
        if (table.empty()) {
            alone.insert(alone.end(), push.begin(), push.end());
            continue;
        }
        for (const std::string& branch : push) {
            const auto said = std::find_if(table.begin(), table.end(), [&](const PushedBranch& b) {
                return b.branch == branch;
            });
            // A branch the table does not mention is treated like a refused one, as nothing shows
            // that it arrived.
            if (said != table.end() && said->outcome == BranchPushed::Pushed) {
                any_pushed = true;
            } else {
                alone.push_back(branch);
            }
        }
    }
    // One success stands for all the pushes and resets the back-off. It is saved before the single
    // syncs, so that a failure one of them records comes after the reset and is not wiped by it.
    if (any_pushed) {
        records.outcomes.emplace_back(std::string());
        save_sync_records(records);
    }
    // A push that failed as a whole has returned by now, so a branch that is not in `alone` went
    // through and has no reason left to be set aside.
    for (AgentSynced& synced : report.agents) {
        if (std::find(alone.begin(), alone.end(), owlery::agent_branch(synced.agent)) ==
            alone.end()) {
            clear_set_aside(layout.agent(synced.agent));
        }
    }
    // Each branch the push left behind, as its own sync (which records what it meets). One that
    // fails for the remote's reasons ends the round: the others would meet the same.
    for (std::size_t i = 0; i < alone.size(); ++i) {
        const std::string& branch = alone[i];
        AgentSynced& synced = report.agents[by_branch[branch]];
        const std::string agent = synced.agent;
        // Passed as a callable so that the lock is taken when the sync needs it, not for the whole
        // run; an empty result says that the agent's writer kept it longer than `hold_patience`.
        const AgentHold hold = [agent, hold_patience]() -> std::optional<owlery::HomeLock> {
            auto lock = owlery::lock_worktree(owlery::WorktreeKind::Agent, agent, hold_patience);
            if (!lock) {
                return std::nullopt;
            }
            return std::optional<owlery::HomeLock>(std::move(*lock));
        };
        synced.report = sync_telling(branch, layout.agent(agent), settings, hold);
        ++report.pushes;
        if (platform::runs_stopped_here()) {
            return report;
        }
        // A branch set aside or deferred met a matter of its own, which says nothing about the
        // others, so the loop goes on.
        if (synced.report.error && !synced.report.set_aside && !synced.report.deferred &&
            fails_for_every_branch(*synced.report.error)) {
            // Marked as deferred rather than failed, these were never tried; the background thread
            // puts deferred agents back in its queue after a short pause.
            for (std::size_t rest = i + 1; rest < alone.size(); ++rest) {
                report.agents[by_branch[alone[rest]]].report.deferred = true;
            }
            break;
        }
    }
    if (any_pushed) {
        housekeep_if_due();
    }
    return report;
}

}  // namespace orv::sync
