#pragma once

#include <orv/cli/command.hpp>

// `orv status [ID]`: collected into a StatusView (status_view.hpp), which renders it.
namespace orv::cli {

void setup_status(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
