#pragma once

#include <orv/cli/command.hpp>

// `orv path ID`: the agent's worktree, for people who want plain git there.
namespace orv::cli {

void setup_path(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
