/*
 * Asks about the terminal and writes to standard error through the standard descriptors.
 */
#include <orv/platform/console.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace orv::platform {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

// Standard error is unbuffered: one call writes the whole text.
void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Calls write(2) directly because stdio is not safe in a signal handler; a short or failed write
// is ignored.
void write_stderr_from_signal_handler(std::string_view bytes) {
    (void)!::write(STDERR_FILENO, bytes.data(), bytes.size());
}

std::optional<std::size_t> terminal_columns() {
    winsize size{};
    // The call fails when standard output is not a terminal, which gives nothing.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return std::nullopt;
    }
    return size.ws_col;
}

void prepare_standard_streams() {}

void read_standard_input_as_bytes() {}

}  // namespace orv::platform
