#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// The run marker and the rules for a run whose process died. A git run that may take a
// worktree's index lock or the repository's lock files (GitRun::takes_locks) leaves them behind
// when it is ended half-way: by its time limit, or together with the library's process. Left
// there, a lock refuses every later run for good. These are the library's to remove, and only
// these: the caller holds the lock that keeps the library's other writers out, and git creates
// its lock files exclusively.
namespace orv::git {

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
