#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include <orv/owlery/layout.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>

// The tracked repository's writers, one at a time where they would collide (see owlery/locks).
namespace orv::tracked {

// Longer than a payload commit with its sync can take at worst (its git runs' limits add up to
// about two and a half minutes): a second writer of the same agent waits for the first to end.
inline constexpr std::chrono::milliseconds kWorktreeLockPatience{180000};
// The repository-wide steps are short (a worktree add, a stash push): a minute is plenty.
inline constexpr std::chrono::milliseconds kRepositoryLockPatience{60000};

// Both fail, without taking anything, when the tracked layout holds a symbolic link where a
// directory belongs (layout.hpp). The layout is looked at once per operation: by its outermost
// hold, not by the holds taken inside it while that one is held (owlery::holds_lock_in).

// One agent's or project's writers.
std::expected<owlery::HomeLock, TrackedError> hold_worktree(
    const owlery::Layout& layout, owlery::WorktreeKind kind, const AgentId& id,
    std::chrono::milliseconds patience = kWorktreeLockPatience);

// The steps every worktree shares: bootstrap, worktree add and prune. Without a layout, in the
// home home_layout() names.
std::expected<owlery::HomeLock, TrackedError> hold_repository(
    const owlery::Layout& layout, std::chrono::milliseconds patience = kRepositoryLockPatience);
std::expected<owlery::HomeLock, TrackedError> hold_repository(
    std::chrono::milliseconds patience = kRepositoryLockPatience);

}  // namespace orv::tracked
