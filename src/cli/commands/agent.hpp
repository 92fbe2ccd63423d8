#pragma once

#include <orv/cli/command.hpp>

// `orv agent add ID` and `orv agent list`.
namespace orv::cli {

void setup_agent(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
