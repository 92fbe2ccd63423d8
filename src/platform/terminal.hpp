#pragma once

#include <string_view>

// Whether a person is watching: progress lines are only worth writing to a terminal.
namespace orv::platform {

bool stderr_is_terminal();

// Writes `bytes` to standard error exactly as given, after whatever the C library still holds
// for it: on Windows the C library's text mode would turn each "\n" into "\r\n", and a line that
// another program reads must be the same on every system.
void write_stderr_exactly(std::string_view bytes);

}  // namespace orv::platform
