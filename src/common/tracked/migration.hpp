#pragma once

#include <cstdint>
#include <expected>

#include <orv/tracked/errors.hpp>

namespace orv::tracked {

// Brings a tracked directory from the old flat layout (<id>.log, <id>.md, <id>-memformat.xml
// beside the bare repository, maybe a leftover .git) into one worktree per agent, one commit per
// agent. Returns how many agents were committed. A nested call on the same thread (the migration
// ensures worktrees, which bootstraps, which migrates) returns 0 at once.
std::expected<std::uint32_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

}  // namespace orv::tracked
