#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner.hpp"

// A git run that may take a worktree's index lock (add, commit, stash, rebase, checkout) leaves
// index.lock behind when it is ended half-way: by its time limit, or together with the library's
// process. Left there, the lock refuses every later run in the worktree for good. These are the
// library's to remove, and only these: the caller holds the agent's lock, so no other library
// writer works in the worktree, and git creates index.lock exclusively.
namespace orv::git {

// run_git_in for such a run. While it runs, a marker in the worktree's administrative directory
// names this process; when the run is ended at its limit and an index.lock appeared during it,
// the lock is removed with a line on standard error.
std::expected<std::string, GitError> run_git_in_worktree(const std::filesystem::path& worktree,
                                                         std::span<const std::string> args,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::milliseconds limit);
std::expected<std::string, GitError> run_git_in_worktree(
    const std::filesystem::path& worktree, std::initializer_list<std::string_view> args,
    std::optional<std::string_view> input, std::chrono::milliseconds limit);

// Whether the marker in this administrative directory names a process that is gone: the
// library's process died while its git ran in the worktree, and the git died with it, leaving
// whatever lock files it held. The caller, holding the agent's lock, removes those and then
// forgets the run.
bool last_run_died(const std::filesystem::path& git_dir);
void forget_last_run(const std::filesystem::path& git_dir);

// The administrative directory a worktree's ".git" file names (a relative name is read against
// the worktree, as git does), or the ".git" directory itself. Nothing when there is neither.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& worktree);

}  // namespace orv::git
