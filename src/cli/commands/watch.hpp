#pragma once

#include <orv/cli/command.hpp>

// `orv watch [ID...]`: the agents' files committed as they change and synced in the background.
namespace orv::cli {

void setup_watch(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
