#include "platform/terminal.hpp"

#include <windows.h>

#include <cstdio>

namespace orv::platform {

// A console answers GetConsoleMode; a pipe or a file does not.
bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Past the C library, whose text mode would add a carriage return before each line feed.
void write_stderr_exactly(std::string_view bytes) {
    std::fflush(stderr);
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    while (!bytes.empty() && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

}  // namespace orv::platform
