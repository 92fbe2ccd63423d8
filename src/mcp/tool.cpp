#include "mcp/tool.hpp"

#include <utility>
#include <variant>

#include "cli/commands.hpp"

namespace orv::mcp {

ToolResult tool_success(std::string text, Json structured) {
    return ToolResult{false, std::move(text), std::move(structured)};
}

ToolResult tool_failure(std::string message) {
    return ToolResult{true, std::move(message), nullptr};
}

ToolResult tool_failure(const tracked::TrackedError& error) {
    if (std::holds_alternative<tracked::GitUnavailable>(error)) {
        return tool_failure(cli::git_missing_words());
    }
    return tool_failure(tracked::message(error));
}

Json schema_text(std::string_view text) {
    return Json::parse(text);
}

}  // namespace orv::mcp
