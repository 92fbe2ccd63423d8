#pragma once

#include <span>
#include <string_view>

#include <orv/mcp/jsonrpc.hpp>
#include <orv/mcp/protocol.hpp>
#include <orv/mcp/tool.hpp>

// The tools the server offers, in the order it lists them, and how a call of one runs: the
// checks every call makes before the tool's own work, and the result as MCP carries it.
namespace orv::mcp {

std::span<const Tool> tools();

// The tool of that name; nothing for a name the server does not offer.
const Tool* find_tool(std::string_view name);

// A tool as `tools/list` shows it in the session's revision.
Json tool_listing(const Tool& tool, const Features& features);

// The result of `tools/call` for `tool`: its arguments checked against its input schema (a
// mismatch is a failure of the call, which the client's model can mend, not a protocol error),
// the agent checked to exist (only `orv agent add` makes one), then the tool's own work. Text the
// result carries has every password a remote's URL may hold taken out. Never throws: what the
// library throws (a home that cannot be made) is a failure of the call too.
Json call_result(const Tool& tool, const ServedAgent& agent, const Json& arguments,
                 const Features& features);

}  // namespace orv::mcp
