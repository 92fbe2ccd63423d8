#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/errors.hpp"

namespace orv::tracked {

enum class WorktreeKind { Agent, Project };

// Non-empty, and only ASCII letters, ASCII digits, "_" and "-".
bool is_valid_id(std::string_view id);

// Makes sure the worktree of an agent or project exists on its own branch and returns its
// directory: adds it (branch from main), re-uses an existing branch, salvages a directory that
// already holds files, and clears a stale index lock of a present worktree.
std::expected<std::filesystem::path, TrackedError> ensure_worktree(WorktreeKind kind,
                                                                   std::string_view id);

// ensure_worktree for an agent, then (on success only) wires the sync remote into it.
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);

}  // namespace orv::tracked
