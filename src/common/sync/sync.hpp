#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "../git/runner.hpp"

// Bringing an agent's branch to the configured remote. Best effort throughout: nothing here
// reports to its caller; outcomes are recorded in the sync settings.
namespace orv::sync {

// With sync enabled and a remote configured, adds the remote "origin" to the worktree unless it
// has one (an existing origin is never re-pointed).
void ensure_origin_remote(const std::filesystem::path& worktree);

enum class SyncRun {
    Pushed,  // fetched, rebased where the remote had the branch, and pushed
    Off,     // sync is not enabled: nothing ran
};

// The sync of one branch, now: the same steps and the same bookkeeping as after a commit, but
// without waiting for the back-off window (for a person who asks for it). The error is the
// push's: the fetch fails for a branch the remote does not have yet, and the rebase's failure is
// recorded like any other. The caller is the agent's one writer (it holds the agent's lock).
// Whether the back-off window has passed. A retry time that names no instant ("tomorrow", a
// month 13) is due: compared as text it would hold every sync back for good.
bool retry_is_due(std::string_view retry_after);

std::expected<SyncRun, git::GitError> sync_now(std::string_view branch,
                                               const std::filesystem::path& worktree);

// After a successful payload commit: unless sync is off or backing off, brings in the remote's
// branch (fetch, rebase) and pushes the branch.
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree);

std::expected<void, git::GitError> rebase_onto_remote(std::string_view branch,
                                                      const std::filesystem::path& worktree);
std::expected<void, git::GitError> push_branch(std::string_view branch,
                                               const std::filesystem::path& worktree);
// Whether the worktree was in the middle of a rebase (which is then aborted and counted).
bool abort_unfinished_rebase(const std::filesystem::path& worktree);

}  // namespace orv::sync
