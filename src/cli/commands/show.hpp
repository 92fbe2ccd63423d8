#pragma once

#include <orv/cli/command.hpp>

// `orv show ID COMMIT[:PATH]`: one of an agent's commits, or a file as it was at it.
namespace orv::cli {

void setup_show(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
