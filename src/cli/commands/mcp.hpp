#pragma once

#include <orv/cli/command.hpp>

// `orv mcp --agent ID`: the MCP server for one agent, on standard input and output (src/mcp/).
namespace orv::cli {

void setup_mcp(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
