/*
 * Reads values out of a call's JSON arguments and turns the paths among them into
 * worktree-relative ones. The argument readers rely on the tool's input schema: a value of the
 * wrong type throws instead of becoming a tool failure. A path that is refused comes back as a
 * finished ToolResult, which a handler can return as it is.
 */
#include <utility>

#include <orv/cli/commands.hpp>
#include <orv/mcp/agent_paths.hpp>
#include <orv/mcp/tools/tools.hpp>

namespace orv::mcp {

std::string report_text(const cli::Report& report) {
    std::string text;
    for (const cli::Said& said : report.said) {
        text += said.text;
    }
    return text;
}

// The result refers into `arguments`, so it must not outlive it. A missing key throws, so this is
// for required arguments only.
const std::string& text_argument(const Json& arguments, std::string_view name) {
    return arguments.at(std::string(name)).get_ref<const std::string&>();
}

std::optional<std::string> optional_text_argument(const Json& arguments, std::string_view name) {
    const auto found = arguments.find(std::string(name));
    if (found == arguments.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Only an absent key gives `otherwise`; a null throws, where optional_text_argument takes it as
// absent.
bool flag_argument(const Json& arguments, std::string_view name, bool otherwise) {
    const auto found = arguments.find(std::string(name));
    return found == arguments.end() ? otherwise : found->get<bool>();
}

std::expected<std::string, ToolResult> served_path(const ServedAgent& agent,
                                                   std::string_view path) {
    auto checked = worktree_relative_path(cli::agent_worktree(agent.id.text()), path);
    if (!checked) {
        return std::unexpected(tool_failure(checked.error().message()));
    }
    return std::move(*checked);
}

// Keeps the order and any duplicates, and an empty array gives an empty list. The first refused
// path discards those already checked.
std::expected<std::vector<std::string>, ToolResult> served_paths(const ServedAgent& agent,
                                                                 const Json& paths) {
    std::vector<std::string> checked;
    for (const Json& path : paths) {
        auto one = served_path(agent, path.get_ref<const std::string&>());
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        checked.push_back(std::move(*one));
    }
    return checked;
}

}  // namespace orv::mcp
