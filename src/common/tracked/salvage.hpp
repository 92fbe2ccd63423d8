#pragma once

#include <expected>
#include <functional>

#include "common/tracked/errors.hpp"
#include "common/tracked/worktree.hpp"

namespace orv::tracked {

// Recovers a worktree directory that holds files but is no worktree: moves it aside under
// "<name>.salvage-<UTC time>", lets `add_at_freed_path` add the worktree at the freed path (true
// when it did), and moves every entry back. When the add fails, the directory is moved back
// where it was. Nothing that holds an entry is ever deleted.
std::expected<void, TrackedError> salvage_worktree(const WorktreeNames& names,
                                                   const std::function<bool()>& add_at_freed_path);

}  // namespace orv::tracked
