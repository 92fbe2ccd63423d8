#pragma once

#include <expected>
#include <filesystem>

#include "common/tracked/errors.hpp"

namespace orv::tracked {

// The bare repository <tracked>/seed, bootstrapped on first use (configuration, the fixed root
// commit on main, HEAD); on every later call only stale worktree records are pruned. Either way
// the legacy-layout migration runs afterwards, and its outcome never changes this result.
std::expected<std::filesystem::path, TrackedError> ensure_tracked_repo();

}  // namespace orv::tracked
