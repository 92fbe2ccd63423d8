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
// that is shown and writing the interrupt note, when one is set. The library's git runs (and what
// they started) end with the program.
void install_interrupt_handlers();

// What an interrupt at this moment leaves a person to know (a commit made, its sync cut off),
// written on standard error as the program ends; cleared once the step it speaks of is over.
// Longer notes are cut at 1 KiB.
void set_interrupt_note(std::string_view note);
void clear_interrupt_note();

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
