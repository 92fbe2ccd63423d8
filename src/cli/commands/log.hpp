#pragma once

#include <orv/cli/command.hpp>

// `orv log ID [PATH]`: an agent's commits, newest first.
namespace orv::cli {

void setup_log(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
