#pragma once

#include <string>
#include <string_view>

#include <orv/mcp/jsonrpc.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>

// What a tool is: its name and words for the client's model, the schema of its arguments and of
// its result, its hints, and the call that does its work. Each tool is made in a file of its own
// (tools/); tool_table.hpp lists them.
namespace orv::mcp {

// What a tool says of itself to the client (taken on trust only from a server the client
// trusts).
struct ToolHints {
    bool read_only = false;    // changes nothing
    bool destructive = false;  // may overwrite what was there (not only add to it)
    bool idempotent = false;   // a second call with the same arguments changes nothing more
    bool open_world = false;   // reaches beyond this machine (the sync's remote)
};

// What a call gives back: a result, with text for the model and structured content matching the
// tool's output schema; or a failure, in the library's words, which the model can read and act
// on.
struct ToolResult {
    bool failed = false;
    std::string text;
    Json structured;  // an object; null for a failure
};

ToolResult tool_success(std::string text, Json structured);
ToolResult tool_failure(std::string message);
// A failure of the library as the command line words it (git that cannot start is named as
// such, with what to do about it).
ToolResult tool_failure(const tracked::TrackedError& error);

// The one agent a server works for, fixed when it starts: no argument of any tool names an agent,
// so a call can reach no other agent's files.
struct ServedAgent {
    tracked::AgentId id;
};

// Runs the tool. `arguments` already fit the tool's input schema.
using ToolCall = ToolResult (*)(const ServedAgent& agent, const Json& arguments);

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    Json input_schema;
    Json output_schema;
    ToolHints hints;
    ToolCall call = nullptr;
};

// A schema written as JSON text in a tool's file; text that is not JSON is a mistake of ours,
// which throws the first time the table is made (a test makes it).
Json schema_text(std::string_view text);

}  // namespace orv::mcp
