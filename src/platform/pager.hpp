#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orv/base/io_error.hpp>

// Showing long output through a pager, as git does: the one child of the program that is meant
// to share the person's terminal. Unlike every other child (process.hpp) it runs in the
// program's own session and process group, so it reads the keyboard, and Ctrl-C belongs to it.
namespace orv::platform {

// Runs `command` with the system's shell ("less -FRX", a program name with options, a small
// pipeline), `text` on its standard input and this program's standard output and error as its
// own, with `extra_env` laid over the environment; returns once it has ended. A pager that quits
// before it has read everything is no failure. While it runs, an interrupt or a quit signal at
// the terminal goes to the pager and leaves this program alone. Fails, running nothing, where
// there is no such shell to run a pager with (Windows): the caller then writes the text itself.
std::expected<void, base::IoError> show_in_pager(
    const std::string& command, std::string_view text,
    const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace orv::platform
