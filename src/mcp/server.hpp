#pragma once

#include <ostream>
#include <streambuf>

#include <orv/tracked/agent_id.hpp>

// The server's loop: a line in, its answer out, until the client closes the input.
namespace orv::mcp {

// Serves agent `agent` over `input` and `output` until the input ends. Each answer is written as
// one line and flushed before the next line is read. 0 when the input ended; 1 when the output
// could not be written (the client is gone).
int serve(const tracked::AgentId& agent, std::streambuf& input, std::ostream& output);

}  // namespace orv::mcp
