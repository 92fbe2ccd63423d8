/*
 * Builds tool results: a success carries text and structured content, a failure its message and
 * null, with a TrackedError put into words by cli::failure_of first. Also parses schema texts.
 */
#include <orv/mcp/tool.hpp>

#include <utility>

#include <orv/cli/commands.hpp>

namespace orv::mcp {

ToolResult tool_success(std::string text, Json structured) {
    return ToolResult{false, std::move(text), std::move(structured)};
}

ToolResult tool_failure(std::string message) {
    return ToolResult{true, std::move(message), nullptr};
}

ToolResult tool_failure(const tracked::TrackedError& error) {
    return tool_failure(cli::failure_of(error).message);
}

Json schema_text(std::string_view text) {
    return Json::parse(text);
}

}  // namespace orv::mcp
