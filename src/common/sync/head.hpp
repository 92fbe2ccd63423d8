#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What a worktree's HEAD and git's state files say, read from the files git keeps in the
// worktree's administrative directory (its ".git" file names it, relatively or not), without a
// git run: what the commit path checks on every commit costs no process.
namespace orv::sync {

// The branch HEAD names ("a-quill" for "ref: refs/heads/a-quill"); nothing when HEAD is detached
// or cannot be read.
std::optional<std::string> head_branch(const std::filesystem::path& worktree);

// A rebase's state directory ("rebase-merge" or "rebase-apply"), when there is one.
std::optional<std::filesystem::path> rebase_state_dir(const std::filesystem::path& worktree);

// The same two, from the worktree's administrative directory as git::git_dir_of found it: for a
// caller that reads several things of it and finds it once (a status of many agents).
std::optional<std::string> head_branch_in(const std::filesystem::path& admin);
std::optional<std::filesystem::path> rebase_state_in(const std::filesystem::path& admin);

// Whether the stash, shared by every worktree, holds entries: its log exists exactly then.
bool stash_has_entries(const std::filesystem::path& worktree);

}  // namespace orv::sync
