/*
 * Keeps a rewritable status line on standard error, works out the terminal's width and ends the
 * program on SIGINT or SIGTERM. show() and clear() keep line_on_screen up to date so that the
 * signal handler erases a line just when one is there.
 */
#include <orv/cli/terminal.hpp>

#include <csignal>
#include <cstdlib>
#include <string>

#include <orv/platform/console.hpp>
#include <orv/platform/env.hpp>

namespace orv::cli {
namespace {

// Goes back to the first column, then erases to the end of the line.
constexpr std::string_view kClearLine = "\r\x1b[K";

// Read by the signal handler: whether a status line is on the screen.
volatile std::sig_atomic_t line_on_screen = 0;

extern "C" void end_on_signal(int) {
    // Only what is safe in a signal handler: one write and _Exit.
    if (line_on_screen != 0) {
        platform::write_stderr_from_signal_handler(kClearLine);
    }
    std::_Exit(130);
}

}  // namespace

std::size_t terminal_columns() {
    if (auto columns = platform::read_env("COLUMNS")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(columns->c_str(), &end, 10);
        // The whole value must be a number from 20 to 1000: "120" is taken, while "120x" or "10"
        // falls through to the terminal's own answer.
        if (end != columns->c_str() && *end == '\0' && value >= 20 && value <= 1000) {
            return value;
        }
    }
    if (const auto columns = platform::terminal_columns(); columns && *columns >= 20) {
        return *columns;
    }
    return 80;
}

void install_interrupt_handlers() {
    std::signal(SIGINT, end_on_signal);
    std::signal(SIGTERM, end_on_signal);
}

StatusLine::StatusLine(bool quiet) : enabled_(!quiet && platform::stderr_is_terminal()) {}

StatusLine::~StatusLine() {
    clear();
}

void StatusLine::show(std::string_view text) {
    if (!enabled_) {
        return;
    }
    platform::write_stderr(std::string(kClearLine) + std::string(text));
    shown_ = true;
    line_on_screen = 1;
}

void StatusLine::clear() {
    // Makes a second call harmless, as when the destructor follows an explicit clear().
    if (!shown_) {
        return;
    }
    platform::write_stderr(kClearLine);
    shown_ = false;
    line_on_screen = 0;
}

}  // namespace orv::cli
