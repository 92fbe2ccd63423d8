#pragma once

#include <orv/cli/command.hpp>

// `orv diff ID [FROM [TO]] [-- PATH...]`: what changed in an agent's files.
namespace orv::cli {

void setup_diff(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
