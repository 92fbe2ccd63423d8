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

// The pieces of `text` between separators; no empty piece at the end for a final separator.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace orv::sync::detail
