#pragma once

#include <optional>

#include <orv/orv.h>
#include <orv/capi/block.hpp>
#include <orv/capi/boundary.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/set_aside.hpp>

// The library's results as the C interface's structs, their texts and arrays in the result's
// arena.
namespace orv::capi {

// The sync's outcome with its reason and retry time: this sync's failure (`error`), or what the
// home's record says holds the sync back.
// The decision of a replay, when there was one; for set-aside, the agent's own record.
void fill_sync(Arena& arena, orv_sync_report& report, orv_sync_outcome outcome,
               const std::optional<git::GitError>& error,
               const std::optional<sync::ReplayDecision>& decision = std::nullopt,
               const std::optional<sync::SetAside>& set_aside = std::nullopt);

void fill_commit(Arena& arena, orv_commit_result& result, const ops::CommitOutcome& outcome,
                 const std::optional<sync::SetAside>& set_aside = std::nullopt);

void fill_agent_status(Arena& arena, orv_agent_status& view, const ops::AgentStatus& status);

}  // namespace orv::capi
