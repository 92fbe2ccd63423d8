#pragma once

#include <string>
#include <vector>

// A program's command-line arguments as UTF-8 text.
namespace orv::platform {

// `argv` as main() got it, the program's name first. On Linux the bytes as given. On Windows
// main()'s are in the ANSI code page, where a path or a message outside it arrives as "?", so the
// arguments are taken from the UTF-16 command line, split by the C runtime's own rules (the split
// wmain() gets), and turned into UTF-8 once; `argc` and `argv` only when that cannot be had.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace orv::platform
