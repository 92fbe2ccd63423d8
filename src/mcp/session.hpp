#pragma once

#include <optional>
#include <string>

#include <orv/mcp/line_reader.hpp>
#include <orv/mcp/protocol.hpp>
#include <orv/mcp/tool.hpp>

// One client's session, from its `initialize` to the end of its input: which revision it speaks,
// and the answer to each line it writes.
namespace orv::mcp {

enum class Phase {
    New,    // nothing but `initialize` and `ping` is served yet
    Ready,  // `initialize` was answered: the tools are there
};

struct Session {
    ServedAgent agent;
    Phase phase = Phase::New;
    std::string version;  // the revision agreed on; empty while New
    Features features;
};

Session new_session(tracked::AgentId agent);

// The line that answers one line of input, without its line end; nothing for a notification, a
// response to the server, or a blank line. Every other line gets an answer, a JSON-RPC error for
// anything the server cannot serve, and nothing a line holds ends the session.
std::optional<std::string> answer_line(Session& session, const InputLine& line);

}  // namespace orv::mcp
