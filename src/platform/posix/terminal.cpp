/*
 * Checks whether standard error is a terminal, and writes bytes to it through C stdio, flushing
 * before returning.
 */
#include <orv/platform/terminal.hpp>

#include <unistd.h>

#include <cstdio>

namespace orv::platform {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void write_stderr_exactly(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void prepare_standard_streams() {}

}  // namespace orv::platform
