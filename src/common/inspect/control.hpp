#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../../base/io_error.hpp"
#include "../git/runner.hpp"
#include "../sync/sync.hpp"
#include "../tracked/errors.hpp"

// What a person does to the sync by hand: switch it on towards a remote, switch it off, and run
// it at once instead of waiting for the next commit.
namespace orv::inspect {

// Saves state "enabled" with `remote_url`, keeping every other member of the settings except the
// failure record, which is cleared: the user has just said the remote is where it should be.
// When the tracked repository already has an origin that points elsewhere, it is re-pointed to
// `remote_url` (the remote is shared by every agent's worktree); the old URL is returned then.
std::expected<std::optional<std::string>, tracked::TrackedError> enable_sync(
    std::string_view remote_url);

// Saves state "declined" (the user said no), keeping the remote URL and everything else, so that
// enable_sync with the same URL turns it back on.
std::expected<void, base::IoError> disable_sync();

// sync::sync_now for an agent, as its one writer (see tracked/locking.hpp): ensures its worktree
// first (which wires origin into it).
std::expected<sync::SyncRun, tracked::TrackedError> sync_agent_now(std::string_view agent_id);

}  // namespace orv::inspect
