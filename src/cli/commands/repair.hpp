#pragma once

#include <orv/cli/command.hpp>

// `orv repair`: checks the home and mends what is broken, saying what each step took.
namespace orv::cli {

void setup_repair(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
