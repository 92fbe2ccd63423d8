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

// Evidence of a git run in progress: while it lives, a marker file in `dir` (a worktree's
// administrative directory, or the bare repository for the runs there) names this process and
// the run's time limit, and it goes with the run. A marker whose process is gone is a run that
// died with the library's process; its git died with it (see platform/process.hpp) and left
// whatever lock files it held. The caller holds the lock that keeps the library's other writers
// out of `dir` for the run.
class RunMarker {
  public:
    RunMarker(const std::filesystem::path& dir, std::chrono::milliseconds limit);
    ~RunMarker();
    RunMarker(const RunMarker&) = delete;
    RunMarker& operator=(const RunMarker&) = delete;

  private:
    std::filesystem::path file_;
};

// When a run whose process died ran: from its marker's time to the end its time limit set (its
// git was ended by then, by the limit or with the process). Only a lock file made in that time
// can be the run's.
struct DeadRun {
    std::filesystem::file_time_type started;
    std::filesystem::file_time_type ended_by;
};

// The run the marker in `dir` names, when its process is gone.
std::optional<DeadRun> dead_run(const std::filesystem::path& dir);
// Drops the marker once what the dead run left has been dealt with.
void forget_dead_run(const std::filesystem::path& dir);

// Whether `lock` can be the dead run's: it was made while the run could still be running, and
// no running process holds it open. A lock a person's git (or any git started after the run)
// holds, or made later, is not.
bool made_by(const DeadRun& run, const std::filesystem::path& lock);
// Removes `lock` when made_by says so, with a line on standard error. True when it was removed.
bool remove_lock_of_dead_run(const DeadRun& run, const std::filesystem::path& lock);

}  // namespace orv::git
