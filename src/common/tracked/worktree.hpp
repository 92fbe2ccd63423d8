#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../owlery/settings.hpp"
#include "errors.hpp"

namespace orv::tracked {

enum class WorktreeKind { Agent, Project };

// Where a worktree lies and what it is called, as one value.
struct WorktreeNames {
    std::filesystem::path dir;  // <tracked>/agents/<id> or <tracked>/projects/<name>
    std::string branch;         // "a-<id>" or "p-<name>"
    std::string relative;       // the directory as seen from the bare repository: "../agents/<id>"
    bool operator==(const WorktreeNames&) const = default;
};

WorktreeNames worktree_names(WorktreeKind kind, std::string_view id);

// Adds the worktree in the bare repository: with its branch created from main, or, when git says
// the branch (or a stale record of the worktree) already exists, after a prune, on the existing
// branch. A refusal of the last attempt is WorktreeFailed with git's text.
std::expected<void, TrackedError> add_worktree(const std::filesystem::path& bare,
                                               const WorktreeNames& names);

// Non-empty, and only ASCII letters, ASCII digits, "_" and "-".
bool is_valid_id(std::string_view id);

// Why `id` cannot name an agent or a project, or nothing when it can: the character rule above,
// and, on every platform (a home moves between systems), the names Windows keeps for devices
// ("con", "nul", "aux", "prn", "com1" to "com9", "lpt1" to "lpt9", in any case), under which no
// directory can be made there.
std::optional<InvalidId> id_refusal(std::string_view id);

// Makes sure the worktree of an agent or project exists on its own branch and returns its
// directory: adds it (branch from main), re-uses an existing branch, salvages a directory that
// already holds files, and clears a stale index lock of a present worktree.
std::expected<std::filesystem::path, TrackedError> ensure_worktree(WorktreeKind kind,
                                                                   std::string_view id);

// The administrative directory (under <bare>/worktrees/) of a worktree of the tracked
// repository, as its .git file names it and that directory names the worktree back; nothing for
// anything else.
std::optional<std::filesystem::path> worktree_admin_dir(const std::filesystem::path& worktree);

// ensure_worktree for an agent, then (on success only) wires the sync remote into it, as
// `settings` (loaded here when not given) say.
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);
std::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(
    std::string_view agent_id, const owlery::SyncSettings& settings);

}  // namespace orv::tracked
