#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../tracked/errors.hpp"

// Bringing a home in order on request, and saying what that took: the bootstrap, the legacy
// migration and the worktree checks that otherwise run unseen inside the next commit.
namespace orv::inspect {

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

struct RepairReport {
    std::filesystem::path repository;  // the bare repository
    bool bootstrapped = false;         // it was created by this repair
    std::uint32_t migrated = 0;        // agents brought over from the legacy flat layout
    std::optional<std::string> migration_error;
    std::vector<AgentRepair> agents;  // every agent with a worktree directory or a branch
};

// Runs the legacy migration, the bootstrap of the tracked repository and the worktree ensure of
// every agent (which also wires the sync remote when sync is enabled). Fails only when the
// repository itself cannot be brought up (git missing, say); one agent's failure is in its record
// and does not stop the others.
std::expected<RepairReport, tracked::TrackedError> repair_home();

}  // namespace orv::inspect
