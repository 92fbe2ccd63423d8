#pragma once

#include <orv/cli/command.hpp>

// `orv help [COMMAND...]`: the help of the program, or of one of its commands, as git has it.
namespace orv::cli {

void setup_help(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
