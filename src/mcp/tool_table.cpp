/*
 * Holds the table of tools and carries a call from its arguments to an MCP result. call_result
 * hands the call to run, which does the checks, calls the tool and turns exceptions into failures,
 * then writes the outcome as content blocks. The session's features decide which optional parts
 * appear: listing and result test the same structured_content flag, so an outputSchema is
 * announced only where structuredContent is sent.
 */
#include <orv/mcp/tool_table.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <orv/base/fatal.hpp>
#include <orv/cli/commands.hpp>
#include <orv/cli/words.hpp>
#include <orv/mcp/schema.hpp>
#include <orv/mcp/tools/tools.hpp>

namespace orv::mcp {
namespace {

ToolResult run(const Tool& tool, const ServedAgent& agent, const Json& arguments) {
    // Has to come before the tool's own code, which reads required arguments without testing for
    // them, as commit does with arguments.at("paths").
    if (auto mismatch = schema_mismatch(tool.input_schema, arguments)) {
        return tool_failure(tool.name + ": " + *mismatch);
    }
    try {
        if (const std::string unknown = cli::unknown_agent(agent.id.text()); !unknown.empty()) {
            return tool_failure(unknown);
        }
        return tool.call(agent, arguments);
    } catch (const base::FatalError& error) {
        // The words of a FatalError go out as they are; other exceptions get the tool's name and
        // are marked as failures inside the server.
        return tool_failure(error.what());
    } catch (const std::exception& error) {
        return tool_failure(tool.name + " failed inside the server: " + error.what());
    }
}

Json text_block(std::string text) {
    return Json{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace

std::span<const Tool> tools() {
    // Built on the first call and kept until the process ends, so the span and the pointers
    // find_tool returns stay valid. If building it throws, the next call tries again.
    static const std::vector<Tool> all = {commit_tool(),  log_tool(),     show_tool(),
                                          diff_tool(),    restore_tool(), sync_status_tool(),
                                          sync_now_tool()};
    return all;
}

const Tool* find_tool(std::string_view name) {
    const std::span<const Tool> all = tools();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [name](const Tool& tool) { return tool.name == name; });
    return found != all.end() ? &*found : nullptr;
}

Json tool_listing(const Tool& tool, const Features& features) {
    Json listing = Json::object();
    listing["name"] = tool.name;
    if (features.tool_titles) {
        listing["title"] = tool.title;
    }
    listing["description"] = tool.description;
    listing["inputSchema"] = tool.input_schema;
    if (features.structured_content) {
        listing["outputSchema"] = tool.output_schema;
    }
    if (features.tool_annotations) {
        listing["annotations"] = {{"readOnlyHint", tool.hints.read_only},
                                  {"destructiveHint", tool.hints.destructive},
                                  {"idempotentHint", tool.hints.idempotent},
                                  {"openWorldHint", tool.hints.open_world}};
    }
    return listing;
}

Json call_result(const Tool& tool, const ServedAgent& agent, const Json& arguments,
                 const Features& features) {
    const ToolResult result = run(tool, agent, arguments);
    Json answer = Json::object();
    answer["content"] = Json::array({text_block(cli::without_secrets(result.text))});
    // A failure has null as its structured content, so it gets one text block and a success gets
    // two.
    if (!result.failed) {
        // For a client that reads only text: the structured content as JSON text too.
        answer["content"].push_back(text_block(to_line(result.structured)));
        if (features.structured_content) {
            answer["structuredContent"] = result.structured;
        }
    }
    answer["isError"] = result.failed;
    return answer;
}

}  // namespace orv::mcp
