#pragma once

#include <orv/orv.h>
#include <orv/ops/commit.hpp>
#include <orv/ops/repair.hpp>
#include <orv/owlery/settings.hpp>

// The library's states as the C interface's enumerations (whose words orv.h's *_word give).
namespace orv::capi {

orv_sync_outcome c_enum(ops::SyncAfterCommit sync);
orv_sync_state c_enum(owlery::SyncState state);
orv_worktree_repair c_enum(ops::WorktreeRepair repair);
orv_check_outcome c_enum(ops::CheckOutcome outcome);

}  // namespace orv::capi
