#pragma once

// Whether a person is watching: progress lines are only worth writing to a terminal.
namespace orv::platform {

bool stderr_is_terminal();

}  // namespace orv::platform
