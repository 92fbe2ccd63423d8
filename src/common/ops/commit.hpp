#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <orv/git/runner.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/sync/background.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/set_aside.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>

// An agent's work as a person drives it by hand: creating the agent, and a payload commit that
// says what became of it, the sync included, instead of only recording the sync's outcome.
namespace orv::ops {

struct AgentAdded {
    std::filesystem::path worktree;
    bool created = false;  // false: the agent had its worktree already
};

// Creates the agent: its worktree on a new branch a-<id> (wired to the sync remote when sync is
// enabled), as the first commit would. An agent that has it already is left as it is.
std::expected<AgentAdded, tracked::TrackedError> add_agent(std::string_view id);

// What a long step is doing, for a person watching.
enum class WorkStep {
    WaitingForWriter,  // another writer holds the agent; this one waits its turn
    Syncing,           // the branch goes to the remote
};
using WorkProgress = std::function<void(WorkStep)>;

// Takes the agent's writer lock (tracked/locking.hpp), telling `progress` first when another
// writer holds it and this one has to wait.
std::expected<owlery::HomeLock, tracked::TrackedError> hold_agent(const owlery::Layout& layout,
                                                                  const tracked::AgentId& id,
                                                                  const WorkProgress& progress);

enum class SyncAfterCommit {
    Off,         // sync is not enabled: nothing ran
    Stopped,     // sync stopped after the remote was found gone (state "failing"): nothing ran
    Pushed,      // the branch is on the remote
    Failed,      // the sync ran and failed; the outcome is recorded in the sync settings
    BackingOff,  // an earlier failure's back-off window is still open: nothing ran
    Queued,      // handed to a sync in the background (commit_syncing_later): nothing ran yet
    SetAside,    // the remote refuses this agent's pushes; its own back-off holds it: nothing ran
};

struct CommitOutcome {
    // The new commit's id as the branch has it after the sync (which replays it onto the
    // remote's commits where the remote moved on); none when there was nothing to commit.
    std::optional<std::string> commit;
    SyncAfterCommit sync = SyncAfterCommit::Off;
    std::optional<git::GitError> sync_error;  // when Failed (and SetAside: the remote's refusal)
    // When the remote had moved on: what the conflict policy decided (sync/decision.hpp).
    std::optional<sync::ReplayDecision> decision;

    // Whether the sync brought the remote's commits into the branch and the worktree.
    bool brought_in() const { return decision && decision->replayed(); }
};

// The payload commit of commit_agent_payload (the same steps, limits and lock), for an agent
// that exists, telling what happened: a commit with nothing to commit is no failure (no commit
// id, nothing synced), and the sync's own outcome comes back. `progress` hears of the waits.
std::expected<CommitOutcome, tracked::TrackedError> commit_and_sync(
    std::string_view id, std::span<const std::string> paths, std::string_view message,
    const WorkProgress& progress = {});

// The same commit, without waiting for the network: the commit is made as commit_and_sync makes
// it (the same steps, limits, lock and repairs) and its branch handed to `background`, which
// pushes it with the other agents' branches and records the outcome as a sync after a commit
// would. The outcome says Queued when sync is on and nothing holds it back; BackingOff or SetAside
// when a back-off holds it (the branch is pushed once it ends, while `background` lives); Off or
// Stopped when sync is not on. No network run is made on the caller's thread.
std::expected<CommitOutcome, tracked::TrackedError> commit_syncing_later(
    std::string_view id, std::span<const std::string> paths, std::string_view message,
    sync::BackgroundSync& background, const WorkProgress& progress = {});

// Why a restore did not run, in the person's terms.
struct RestoreRefused {
    enum class Why {
        UnknownCommit,       // no commit of that name
        NotInHistory,        // a commit, but not one of this agent's branch
        NotAtCommit,         // the path did not exist at that commit
        UncommittedChanges,  // the path has changes nobody committed (see `force`)
    };
    Why why;
    std::string commit;  // the commit as the person named it
    std::string path;
};
using RestoreError = std::variant<tracked::TrackedError, RestoreRefused>;

struct RestoreOutcome {
    std::string from_commit;  // the full id the content came from
    CommitOutcome commit;     // no commit id when the path already held that content
};

// Brings the content `path` (relative to the worktree) had at `commit` back into the agent's
// worktree and commits it as "restore <path> from <short id>", then syncs as any commit does.
// History is never rewritten. A path with uncommitted changes is refused unless `force`, which
// overwrites them.
std::expected<RestoreOutcome, RestoreError> restore_path(std::string_view id,
                                                         const std::string& path,
                                                         std::string_view commit, bool force,
                                                         const WorkProgress& progress = {});

}  // namespace orv::ops
