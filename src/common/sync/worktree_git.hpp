#pragma once

// What the sync's files share: git in an agent's worktree, with the sync's time limits.

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../base/utf8.hpp"
#include "../git/index_lock.hpp"
#include "../git/runner.hpp"

namespace orv::sync::detail {

using GitResult = std::expected<std::string, git::GitError>;

// Local bookkeeping commands answer at once; anything that may touch the remote or rewrite the
// worktree gets longer.
inline constexpr std::chrono::milliseconds kQuickLimit{5000};
inline constexpr std::chrono::milliseconds kLongLimit{30000};

// Every run goes through run_git_in_worktree: a stash, a rebase or an apply ended half-way must
// not leave the worktree's index lock behind.
inline GitResult git_in(const std::filesystem::path& worktree,
                        std::initializer_list<std::string_view> args,
                        std::chrono::milliseconds limit) {
    return git::run_git_in_worktree(worktree, args, std::nullopt, limit);
}

inline GitResult git_in(const std::filesystem::path& worktree, std::span<const std::string> args,
                        std::chrono::milliseconds limit) {
    return git::run_git_in_worktree(worktree, args, std::nullopt, limit);
}

using base::split;

}  // namespace orv::sync::detail
