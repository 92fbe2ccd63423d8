#pragma once

#include <string>
#include <string_view>

#include <orv/cli/command.hpp>

// The man page, written by the program from its own command line (the app the commands' setups
// build, with its help unwrapped), so that it lists exactly the commands and options the program
// takes. The build runs `orv __man` to make orv.1.
namespace orv::cli {

inline constexpr std::string_view kManCommand = "__man";

// orv(1) in the man macros: NAME, SYNOPSIS, DESCRIPTION, COMMANDS (each with its usage, its
// text, every example on a line of its own, its options), OPTIONS, ENVIRONMENT, FILES, EXIT
// STATUS, SEE ALSO.
std::string man_page(const CommandLine& line);

// Text for the man macros: backslashes, leading dots and dashes escaped, `code` in bold.
std::string roff_text(std::string_view text);

// `orv __man`: hidden from help and "did you mean".
void setup_man(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
