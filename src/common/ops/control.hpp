#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/commit.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/errors.hpp>

// What a person does to the sync by hand: switch it on towards a remote, switch it off, and run
// it at once instead of waiting for the next commit.
namespace orv::ops {

// The remote as it is stored: a local path (no scheme, no "host:" before its first slash) made
// absolute against `current_dir` and normalised, as `git clone` does, because git resolves a
// relative one inside each worktree; anything else as given.
std::string remote_url_as_stored(std::string_view remote_url,
                                 const std::filesystem::path& current_dir);

// When `remote_url` (as stored) is a local path (or a file:// URL) and no repository is there:
// neither a bare one (HEAD, objects and refs) nor one with a .git. The path, as it was in the URL;
// nothing for a URL of a host, or a path that holds a repository.
std::optional<std::string> missing_local_repository(std::string_view remote_url);

struct SyncEnabled {
    std::string remote_url;                      // as stored
    std::optional<std::string> previous_origin;  // the URL origin pointed at before, if it moved
};

// Saves state "enabled" with the remote (as remote_url_as_stored gives it against the current
// directory), keeping every other member of the settings except the failure record, which is
// cleared: the user has just said the remote is where it should be. When the tracked repository
// already has an origin that points elsewhere, it is re-pointed (the remote is shared by every
// agent's worktree).
std::expected<SyncEnabled, tracked::TrackedError> enable_sync(std::string_view remote_url);

// Saves state "declined" (the user said no), keeping the remote URL and everything else, so that
// enable_sync with the same URL turns it back on.
std::expected<void, base::IoError> disable_sync();

struct SyncNowOutcome {
    sync::SyncRun run = sync::SyncRun::Off;
    std::optional<git::GitError> error;  // the sync ran and failed (the outcome is recorded)
    // When the remote had moved on: what the conflict policy decided (sync/decision.hpp).
    std::optional<sync::ReplayDecision> decision;
    // The remote refused the branch for a reason of its own: recorded for the agent, which is
    // set aside (sync/set_aside.hpp); `error` holds the refusal.
    bool set_aside = false;
};

// sync::sync_now for an agent, as its one writer (see tracked/locking.hpp): ensures its worktree
// first (which wires origin into it). The error is what kept the sync from running at all (an
// invalid id, a lock not had in time, a worktree that cannot be ensured); the sync's own failure
// is in the outcome. `progress` hears of the waits (commit.hpp).
std::expected<SyncNowOutcome, tracked::TrackedError> sync_agent_now(
    std::string_view agent_id, const WorkProgress& progress = {});

}  // namespace orv::ops
