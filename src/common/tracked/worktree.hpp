#pragma once

// The tracked module: the library's repository in the home, its worktrees, commits, failures.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/owlery/layout.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>

// One worktree per agent (this header); the bootstrap (bootstrap.hpp), the payload commit
// (payload.hpp), salvage, migration and the failure type (errors.hpp).
namespace orv::tracked {

using owlery::WorktreeKind;

// Where a worktree lies and what it is called, as one value.
struct WorktreeNames {
    std::filesystem::path dir;  // <tracked>/agents/<id> or <tracked>/projects/<name>
    std::string branch;         // "a-<id>" or "p-<name>"
    std::string relative;       // the directory as seen from the bare repository: "../agents/<id>"
    bool operator==(const WorktreeNames&) const = default;
};

WorktreeNames worktree_names(const owlery::Layout& layout, WorktreeKind kind, const AgentId& id);

// Adds the worktree in the bare repository: with its branch created from main, or, when git says
// the branch (or a stale record of the worktree) already exists, after a prune, on the existing
// branch. A refusal of the last attempt is WorktreeFailed with git's text.
std::expected<void, TrackedError> add_worktree(const owlery::Layout& layout,
                                               const WorktreeNames& names);

// Makes sure the worktree of an agent or project exists on its own branch and returns its
// directory: adds it (branch from main), re-uses an existing branch, salvages a directory that
// already holds files, and clears a stale index lock of a present worktree. The text form checks
// the id first (agent_id.hpp).
std::expected<std::filesystem::path, TrackedError> ensure_worktree(WorktreeKind kind,
                                                                   std::string_view id);
std::expected<std::filesystem::path, TrackedError> ensure_worktree(const owlery::Layout& layout,
                                                                   WorktreeKind kind,
                                                                   const AgentId& id);

// The administrative directory (under <bare>/worktrees/) of a worktree of the tracked
// repository, as its .git file names it and that directory names the worktree back; nothing for
// anything else.
std::optional<std::filesystem::path> worktree_admin_dir(const std::filesystem::path& worktree);

// ensure_worktree for an agent, then (on success only) wires the sync remote into it, as
// `settings` (loaded here when not given) say. The text forms check the id first, before
// anything else is read: a refused id leaves no trace, not even a home.
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(
    std::string_view agent_id, const owlery::SyncSettings& settings);
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(
    const owlery::Layout& layout, const AgentId& id, const owlery::SyncSettings& settings);

}  // namespace orv::tracked
