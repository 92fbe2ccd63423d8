#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <orv/git/runner.hpp>

// The runs against the remote of a sync that does not hold the agent (one in the background):
// they run in the home's bare repository, not in the agent's worktree, whose run marker belongs
// to the agent's writer. A push or fetch updates origin's branches in the bare repository, so a
// kill in that moment leaves a ref lock there; each thread's runs are marked in a directory of its
// own under <seed>/orv-remote-runs/ (git/run_marker.hpp), and the locks a run of a process now gone
// left are removed by the next background sync.
namespace orv::sync {

// `args` (from git::for_remote) run in the bare repository, marked, within `limit`.
std::expected<std::string, git::GitError> remote_run(std::vector<std::string> args,
                                                     std::chrono::milliseconds limit);

// Removes the ref locks under origin's branches (and packed-refs.lock) that marked remote runs of
// processes no longer running left, by the rules of run_marker.hpp, under the repository's lock,
// and the markers with them. Costs one look at a directory when there are none.
void clear_locks_of_dead_remote_runs();

}  // namespace orv::sync
