#pragma once

// What the sync's files share: the description of its git runs in an agent's worktree.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>

namespace orv::sync::detail {

using GitResult = std::expected<std::string, git::GitError>;

// The sync's names for its two limits: local bookkeeping answers at once; what may touch the
// remote or rewrite the worktree gets longer.
inline constexpr std::chrono::milliseconds kQuickLimit = git::limits::kLocalQuery;
inline constexpr std::chrono::milliseconds kLongLimit = git::limits::kSyncStep;

// A run of the sync in the agent's worktree. Every one may take the index lock: a stash, a rebase
// or an apply ended half-way must not leave it behind.
inline GitResult git_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                        std::chrono::milliseconds limit,
                        std::optional<std::string> input = std::nullopt) {
    return git::run_git({.place = git::Place::Worktree,
                         .dir = worktree,
                         .args = std::move(args),
                         .input = std::move(input),
                         .limit = limit,
                         .takes_locks = true});
}

using base::split;

}  // namespace orv::sync::detail
