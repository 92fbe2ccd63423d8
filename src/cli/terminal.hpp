#pragma once

#include <cstddef>
#include <string_view>

// What the command line needs of the terminal it runs in, beyond the library's platform layer:
// how wide it is, a status line that is cleared after use, and an end on Ctrl-C.
namespace orv::cli {

// The width of the terminal on standard output: COLUMNS when it holds a number, else what the
// terminal says, else 80.
std::size_t terminal_columns();

// SIGINT and SIGTERM end the program at once with exit status 130, after clearing a status line
// that is shown. The library's git runs (and what they started) end with the program.
void install_interrupt_handlers();

// One line on standard error, rewritten in place while a long step runs and cleared after; only
// when standard error is a terminal and the person did not ask for quiet.
class StatusLine {
  public:
    explicit StatusLine(bool quiet);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine();
    void show(std::string_view text);
    void clear();

  private:
    bool enabled_;
    bool shown_ = false;
};

}  // namespace orv::cli
