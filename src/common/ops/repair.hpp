#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/tracked/errors.hpp>

// Bringing a home in order on request, and saying what that took: the bootstrap, the legacy
// migration and the worktree checks that otherwise run unseen inside the next commit, and the
// checks nothing else makes (git itself, the repository's objects and locks, what the stash
// holds), each with what was found, what was done and, for what is still wrong, what a person can
// do about it.
namespace orv::ops {

enum class WorktreeRepair {
    Present,   // the worktree was there; only its checks ran
    Added,     // added from the agent's branch (its directory was gone or empty)
    Salvaged,  // its directory held files but was no worktree: moved aside, added, moved back
    Failed,
};

struct AgentRepair {
    std::string id;
    WorktreeRepair worktree = WorktreeRepair::Present;
    bool cleared_stale_lock = false;   // an index.lock no running git held was removed
    std::optional<std::string> error;  // the library's message, when Failed
};

enum class CheckOutcome {
    Fine,        // nothing wrong (or nothing the library may touch, such as a lock in use)
    Fixed,       // something was wrong and is mended; `detail` says what was done
    StillWrong,  // something is wrong that the library cannot (or must not) mend
};

// One thing repair looked at.
struct RepairCheck {
    std::string what;  // what was checked: "git", "HEAD", "main", a file's path, ...
    CheckOutcome outcome = CheckOutcome::Fine;
    std::string detail;     // what was found and, when Fixed, what was done
    std::string next_step;  // when StillWrong: what a person can do about it
    bool operator==(const RepairCheck&) const = default;
};

struct RepairReport {
    std::filesystem::path repository;  // the bare repository
    bool bootstrapped = false;         // it was created by this repair
    std::uint32_t migrated = 0;        // agents brought over from the legacy flat layout
    std::optional<std::string> migration_error;
    std::vector<AgentRepair> agents;  // every agent with a worktree directory or a branch
    std::vector<RepairCheck> checks;  // in the order they were made

    // Whether anything is still wrong: a check, an agent's worktree, or the migration.
    bool still_broken() const;
};

// Checks git, the repository (HEAD, main, its objects with `git fsck --connectivity-only`, the
// lock files in it and who can take the home's own locks), runs the legacy migration, the
// bootstrap and the worktree ensure of every agent (which also clears what dead runs left and
// wires the sync remote when sync is enabled), and puts back what the stash still holds of each
// agent's drafts. What is safe is mended; the rest is reported with a next step. Without git only
// that is reported: nothing else can be checked. The error is reserved for a home whose
// repository lock cannot be had; everything else is in the report.
std::expected<RepairReport, tracked::TrackedError> repair_home();

}  // namespace orv::ops
