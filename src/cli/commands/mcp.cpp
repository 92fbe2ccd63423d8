#include <orv/cli/commands/mcp.hpp>

#include <iostream>
#include <memory>

#include <orv/cli/report.hpp>
#include <orv/mcp/server.hpp>
#include <orv/mcp/tool_table.hpp>
#include <orv/platform/console.hpp>
#include <orv/tracked/agent_id.hpp>

namespace orv::cli {
namespace {

int serve(const std::string& agent) {
    auto id = tracked::agent_id(agent);
    if (!id) {
        return print(failed(Failure{id.error().message(), "invalid-id"}, {}));
    }
    // Said once, for the person who set the client up; the tools say it again to the client.
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        std::cerr << "orv mcp: " << unknown << "\n";
    }
    platform::read_standard_input_as_bytes();
    // Standard output carries the protocol and nothing else: whatever else would be written there
    // goes to standard error, and the protocol's lines go to standard output's own buffer.
    std::streambuf* const protocol_out = std::cout.rdbuf(std::cerr.rdbuf());
    std::ostream protocol(protocol_out);
    const int served = mcp::serve(*id, *std::cin.rdbuf(), protocol);
    std::cout.rdbuf(protocol_out);
    return served == 0 ? kDone : kFailed;
}

std::string tool_names() {
    std::string names;
    for (const mcp::Tool& tool : mcp::tools()) {
        names += (names.empty() ? "" : ", ") + tool.name;
    }
    return names;
}

}  // namespace

void setup_mcp(CLI::App& parent, CommandLine& line) {
    auto agent = std::make_shared<std::string>();
    CLI::App* mcp = add_command(
        parent, line, "mcp", "Serve an agent's files to an MCP client",
        "For an agent that reaches its tools through the Model Context Protocol: the client starts "
        "`orv mcp --agent ID` and speaks JSON-RPC on its standard input and output, one message a "
        "line. The tools (" +
            tool_names() +
            ") work on that agent's worktree only, and take paths relative to it. The agent must "
            "exist (`orv agent add ID`). Standard error carries the library's warnings.\n\n"
            "Example:\n  orv mcp --agent quill\n  (a client's configuration: \"command\": "
            "\"orv\", \"args\": [\"mcp\", \"--agent\", \"quill\"])");
    complete_as(mcp->add_option("--agent", *agent,
                                line.help.column("The agent it serves, and the only one"))
                    ->option_text("ID")
                    ->required(),
                ValueKind::AgentId, line);
    run_with(*mcp, line, [agent] { return serve(*agent); });
}

}  // namespace orv::cli
