#include "platform/terminal.hpp"

#include <windows.h>

namespace orv::platform {

// A console answers GetConsoleMode; a pipe or a file does not.
bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace orv::platform
