#pragma once

// The sync module: an agent's branch brought to the remote after each commit; stash, records.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <orv/git/runner.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/decision.hpp>

// Bringing an agent's branch to the configured remote. Best effort throughout: nothing here
// reports to its caller; outcomes are recorded in the sync settings.
namespace orv::sync {

// With sync enabled and a remote configured, adds the remote "origin" to the worktree unless it
// has one (an existing origin is never re-pointed). `settings` as loaded for the operation.
void ensure_origin_remote(const std::filesystem::path& worktree);
void ensure_origin_remote(const std::filesystem::path& worktree,
                          const owlery::SyncSettings& settings);

enum class SyncRun {
    Pushed,  // pushed, after a fetch and a replay where the remote had moved on
    Off,     // sync is not enabled: nothing ran
};

// What one sync did, for a caller that tells a person.
struct SyncReport {
    SyncRun run = SyncRun::Off;
    std::optional<git::GitError> error;  // the last push's, when the sync ran and failed
    // When the remote had moved on and the agent's commits were replayed over its own (or could
    // not be: ReplayDecision::unsettled), what the conflict policy decided, also kept for the
    // agent (decision.hpp). Set even when the push that followed failed: the branch and the
    // worktree hold the remote's commits then.
    std::optional<ReplayDecision> decision;
    // The remote refused the branch for a reason of its own (git::refuses_the_branch): the
    // refusal is recorded for the agent (set_aside.hpp), not in the home's record; `error` says it.
    bool set_aside = false;
    // A background sync that could not hold the agent for the steps that change its worktree (its
    // writer was busy): it stopped before them and recorded nothing; the next sync goes on.
    bool deferred = false;
};

// How a sync reaches the agent's worktree. Without it, the caller is the agent's one writer for
// the whole sync. A sync in the background holds the agent only for the steps that change the
// worktree (mending what an earlier run left, bringing the remote's commits in), so that a remote
// that hangs never holds a commit of the agent back: the hold takes the agent's lock, or gives
// nothing when it cannot be had in time.
using AgentHold = std::function<std::optional<owlery::HomeLock>()>;

// Whether the back-off window has passed, now (retry_due_at in bookkeeping.hpp: a retry time that
// names no instant, or one further ahead than the longest back-off, is due).
bool retry_is_due(std::string_view retry_after);

// What keeps a commit's sync from running now: the stopped state, sync not enabled, the home's
// back-off window still open, or the agent set aside (set_aside.hpp) with its own window open.
enum class SyncHold { Stopped, Off, BackingOff, SetAside };
std::optional<SyncHold> sync_hold(const std::filesystem::path& worktree,
                                  const owlery::SyncSettings& settings);

// The sync of one branch, now: the same steps and the same bookkeeping as after a commit, but
// without waiting for the back-off window (for a person who asks for it). The error is the last
// push's: a failure of the fetch or the rebase is recorded like any other, never returned. The
// caller is the agent's one writer (it holds the agent's lock). `settings` as loaded for the
// operation (one read of the settings per commit); without, they are loaded here.
std::expected<SyncRun, git::GitError> sync_now(std::string_view branch,
                                               const std::filesystem::path& worktree);
std::expected<SyncRun, git::GitError> sync_now(std::string_view branch,
                                               const std::filesystem::path& worktree,
                                               const owlery::SyncSettings& settings);
// sync_now, telling what the sync did.
SyncReport sync_telling(std::string_view branch, const std::filesystem::path& worktree,
                        const owlery::SyncSettings& settings, const AgentHold& hold = {});

// After a successful payload commit: unless sync is off or backing off (the home, or the agent
// when it is set aside: set_aside.hpp), pushes the branch, and brings in the remote's branch
// (fetch, replay) first where the push is refused.
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree);
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree,
                       const owlery::SyncSettings& settings);

// Whether the worktree was in the middle of a rebase (which is then ended, by git's abort or,
// where that fails, by the library's own undo: mend.hpp, and counted once).
bool abort_unfinished_rebase(const std::filesystem::path& worktree);

}  // namespace orv::sync
