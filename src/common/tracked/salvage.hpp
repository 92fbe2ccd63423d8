#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/errors.hpp"

namespace orv::tracked {

// Recovers a worktree directory that holds files but is no worktree: moves it aside, lets git
// add the worktree at the freed path, and moves every entry back. When git still refuses, the
// directory is moved back where it was. Nothing is ever deleted that holds an entry.
//   bare:          the bare repository, as given to "git -C"
//   relative_path: the worktree path relative to the bare repository ("../agents/<id>")
//   branch:        the worktree's branch
std::expected<std::filesystem::path, TrackedError> salvage_worktree(
    std::string_view bare, std::string_view relative_path, std::string_view branch,
    const std::filesystem::path& worktree_dir, std::chrono::milliseconds limit);

}  // namespace orv::tracked
