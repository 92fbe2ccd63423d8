#pragma once

#include <string_view>

#include <orv/platform/process.hpp>

// What each backend (posix/, windows/) gives the code both share in process.cpp. Internal to
// src/platform/.
namespace orv::platform::detail {

// Whether two names of environment variables name the same variable: exactly on Linux, without
// regard to ASCII case on Windows.
bool same_variable_name(std::string_view a, std::string_view b);

// Whether wait_for_exit has seen the child exit; it is still unreaped (Linux) or held (Windows).
bool seen_exiting(const Child::Native& native);
// Whether there is a child to end and let go (false for a Child moved from).
bool holds_child(const Child::Native& native);
// Ends the child with everything it started (its process group; its job).
void end_tree(const Child::Native& native);
// Lets the child go once it has exited or been ended: reaped on Linux (the reaper told first),
// its handles closed on Windows; and its pipes closed.
void let_go(Child::Native& native);

// The end of a child's life, the same on every system (process.cpp): ended unless it was seen
// exiting, then let go. Each backend's Child::Native calls it as it is destroyed.
void release_child(Child::Native& native);

}  // namespace orv::platform::detail
