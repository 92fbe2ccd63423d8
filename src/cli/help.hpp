#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

// The program's help as a person reads it: wrapped to the terminal, descriptions in one column.
namespace orv::cli {

// Option and command descriptions start at this column.
inline constexpr std::size_t kHelpColumn = 28;

struct Help {
    std::size_t width = 80;
    // A paragraph wrapped to the width.
    std::string text(std::string_view text) const;
    // A description in the column after an option's or a command's name.
    std::string column(std::string_view text) const;
};

// Whether a command is left out of the help, the man page and "did you mean": one the program
// answers for its own tools (the shell's completion), not for people.
bool is_hidden(const CLI::App& command);

// The program's help, then every command's after it, each under a heading of its own ("orv sync
// now:") with its lines indented: help2man makes the man page from this, a section per command.
std::string full_help(CLI::App& app);

}  // namespace orv::cli
