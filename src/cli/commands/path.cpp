#include <orv/cli/commands/path.hpp>

#include <memory>

#include <orv/cli/report.hpp>
#include <orv/platform/fs.hpp>

namespace orv::cli {
namespace {

std::expected<std::filesystem::path, Failure> worktree_of(const std::string& agent) {
    if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
        return std::unexpected(Failure{unknown});
    }
    std::filesystem::path worktree = agent_worktree(agent);
    if (!platform::exists_following_links(worktree / ".git")) {
        return std::unexpected(
            Failure{agent + " has no worktree just now; `orv repair` brings it back"});
    }
    return worktree;
}

// The path is what was asked for: it is printed under -q too.
Report worktree_text(const std::filesystem::path& worktree) {
    Report report;
    report.line(path_text(worktree));
    return report;
}

}  // namespace

void setup_path(CLI::App& parent, CommandLine& line) {
    auto agent = std::make_shared<std::string>();
    CLI::App* path = add_command(parent, line, "path", "Print an agent's worktree, for plain git",
                                 "Example:\n  cd \"$(orv path quill)\" && git log --stat");
    complete_as(path->add_option("ID", *agent, line.help.column("The agent"))->required(),
                ValueKind::AgentId, line);
    run_with(*path, line, [agent] {
        auto worktree = worktree_of(*agent);
        return print(worktree ? worktree_text(*worktree) : failed(worktree.error()));
    });
}

}  // namespace orv::cli
