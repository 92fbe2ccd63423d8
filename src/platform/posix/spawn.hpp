#pragma once

// The start of a child: a new process that borrows ours until it runs the program, and reports
// which step failed when it cannot. Internal to src/platform/posix/.

#include <sys/types.h>

#include <array>
#include <expected>
#include <vector>

#include <orv/platform/start_failure.hpp>

namespace orv::platform::posix {

// Everything the child needs, prepared before the start: the child may not allocate.
struct ChildSetup {
    std::array<int, 3> stdio = {-1, -1, -1};  // placed on 0, 1 and 2; -1: left as inherited
    int reaper_fd = -1;             // the reaper's socket (close-on-exec), or -1 when there is none
    bool outlives_us = false;       // the reaper itself: no parent-death signal
    std::vector<char*> candidates;  // the files to run, tried in order (program_search.hpp)
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Which step failed, and the system's errno for it.
struct SpawnFailure {
    detail::StartStep step;
    int error = 0;
};

// Starts the child and learns whether it runs the program. The child:
//   - starts with vfork, so the kernel copies none of this process's page tables (a fork's cost
//     grows with the host's memory: 150 ms and more for a host holding 1 GiB, see
//     docs/benchmarks.md), and runs on our memory until exec; every signal is blocked on this
//     thread meanwhile, and the child resets each handler to the default before it lets a signal
//     in, so no handler of the host's runs in it;
//   - gets the parent-death signal (ended if this process dies before the reaper knows of it),
//     a session of its own (no controlling terminal, a process group to end as a whole), tells
//     the reaper its group, has its signal mask emptied and SIGPIPE set to the default (both
//     survive exec), its standard streams placed, and every other descriptor closed at exec;
//   - reports a failed step in one write of (step, errno) on a close-on-exec pipe, as git's
//     run-command does: the pipe closes at exec without a word when the program runs.
// posix_spawn would copy no page tables either, but it can neither set the parent-death signal
// nor tell which step failed.
std::expected<pid_t, SpawnFailure> spawn_child(const ChildSetup& setup);

}  // namespace orv::platform::posix
