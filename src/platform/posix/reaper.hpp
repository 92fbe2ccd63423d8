#pragma once

// The reaper: one small process per library process that ends what its children started once
// this process is gone (reaper.cpp says how). Internal to src/platform/posix/.

#include <sys/types.h>

namespace orv::platform::posix {

// Our end of the reaper's socket, the reaper started on first use; -1 when there is none.
int reaper_socket();

// Whether children started from now on are told to the reaper (only a benchmark says no).
bool children_are_told_to_reaper();

// Sends "+<pid>" (the group the child leads is there to be ended) or "-<pid>" (it is about to be
// reaped) to the reaper: the whole message or nothing, never a signal (the reaper may be gone),
// never a wait (it may be stopped). Safe in a child between its start and exec.
bool send_to_reaper(int fd, char sign, pid_t pid);

// Tells the reaper that the child is about to be reaped. A reaper that cannot be told is ended,
// and the next child starts a new one.
void forget_child(pid_t pid);

// Set on the thread that starts one of our own children for as long as the start lasts. Under the
// sanitizers vfork is a fork that runs the fork handlers, and the handler that closes the reaper's
// socket in a copy of this process must leave it to our own child, which tells the reaper its
// group before exec.
void set_starting_own_child(bool starting);

}  // namespace orv::platform::posix
