#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "errors.hpp"

namespace orv::tracked {

// The bare repository <tracked>/seed, bootstrapped on first use (configuration, the fixed root
// commit on main, HEAD); on every later call only stale worktree records are pruned. Either way
// the legacy-layout migration runs afterwards, and its outcome never changes this result.
std::expected<std::filesystem::path, TrackedError> ensure_tracked_repo();

// `git worktree prune` in the bare repository (500 ms), best effort: records of worktrees whose
// directories are gone would block re-adding them.
void prune_worktree_records(const std::filesystem::path& bare);

}  // namespace orv::tracked
