#pragma once

#include <expected>
#include <functional>

#include <orv/tracked/errors.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::tracked {

// Recovers a worktree directory that holds files but is no worktree: moves it aside under
// "<name>.salvage-<UTC time>", lets `add_at_freed_path` add the worktree at the freed path (true
// when it did), and moves every entry back. When the add fails, the directory is moved back
// where it was. Nothing that holds an entry is ever deleted.
std::expected<void, TrackedError> salvage_worktree(const WorktreeNames& names,
                                                   const std::function<bool()>& add_at_freed_path);

// Finishes a salvage that a crash cut off: entries still in a set-aside directory of this
// worktree ("<name>.salvage-<YYYYMMDDTHHMMSS>" beside it) go back into the worktree where nothing
// of that name is, and an emptied set-aside directory is removed. Entries that would collide with
// what the worktree holds now stay where they are. The number of entries put back.
unsigned finish_interrupted_salvage(const WorktreeNames& names);

}  // namespace orv::tracked
