#pragma once

#include <orv/cli/command.hpp>

// `orv restore ID PATH --at COMMIT`: a file as it was, as a new commit, reported as a commit is.
namespace orv::cli {

void setup_restore(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
