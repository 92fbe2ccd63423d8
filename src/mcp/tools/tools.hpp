#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <orv/cli/report.hpp>
#include <orv/mcp/tool.hpp>

// The tools, one maker each, in the files named after them; tool_table.cpp lists them. And what
// their calls share.
namespace orv::mcp {

Tool commit_tool();       // commit.cpp
Tool restore_tool();      // commit.cpp
Tool log_tool();          // history.cpp
Tool show_tool();         // content.cpp
Tool diff_tool();         // content.cpp
Tool sync_status_tool();  // sync.cpp
Tool sync_now_tool();     // sync.cpp

// What the command line would say, as one text: its lines on both streams, in order.
std::string report_text(const cli::Report& report);

// An argument the schema makes a string, and one it makes an optional string or flag.
const std::string& text_argument(const Json& arguments, std::string_view name);
std::optional<std::string> optional_text_argument(const Json& arguments, std::string_view name);
bool flag_argument(const Json& arguments, std::string_view name, bool otherwise);

// The paths a call names, each as git names it in the served agent's worktree; the first one
// that leaves it is the failure.
std::expected<std::string, ToolResult> served_path(const ServedAgent& agent, std::string_view path);
std::expected<std::vector<std::string>, ToolResult> served_paths(const ServedAgent& agent,
                                                                 const Json& paths);

}  // namespace orv::mcp
