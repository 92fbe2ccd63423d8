/*
 * Looks up the directory an agent works in and prints it. setup_path registers the command and a
 * callback; when that runs, worktree_of checks the agent and its directory, and the result goes
 * out as one bare line or as JSON. Both forms share that one lookup and its failures.
 */
#include <orv/cli/commands/path.hpp>

#include <memory>

#include <orv/cli/report.hpp>
#include <orv/platform/fs.hpp>

namespace orv::cli {
namespace {

std::expected<std::filesystem::path, Failure> worktree_of(const std::string& agent) {
    if (auto refused = refuse_unknown_agent(agent)) {
        return std::unexpected(*refused);
    }
    std::filesystem::path worktree = agent_worktree(agent);
    // Tests for .git rather than for the directory alone: plain git started in a directory without
    // it would search the parents and could act on some other repository.
    if (!platform::exists_following_links(worktree / ".git")) {
        return std::unexpected(Failure{
            agent + " has no worktree just now; `orv repair` brings it back", "no-worktree"});
    }
    return worktree;
}

// The path is what was asked for: it is printed under -q too.
Report worktree_text(const std::filesystem::path& worktree) {
    Report report;
    report.line(path_text(worktree));
    return report;
}

nlohmann::ordered_json worktree_json(const std::string& agent,
                                     const std::filesystem::path& worktree) {
    nlohmann::ordered_json json = json_head();
    json["id"] = agent;
    json["worktree"] = path_text(worktree);
    return json;
}

}  // namespace

void setup_path(CLI::App& parent, CommandLine& line) {
    // Shared, because the parser writes it and the callback reads it after setup_path has
    // returned.
    auto agent = std::make_shared<std::string>();
    CLI::App* path = add_command(parent, line, "path", "Print an agent's worktree, for plain git",
                                 "Example:\n  cd \"$(orv path quill)\" && git log --stat");
    complete_as(path->add_option("ID", *agent, line.help.column("The agent"))->required(),
                ValueKind::AgentId, line);
    add_json_flag(*path, line);
    run_with(*path, line, [agent, &options = line.options] {
        auto worktree = worktree_of(*agent);
        if (!worktree) {
            return print(failed(worktree.error(), options));
        }
        return print(options.json ? json_report(worktree_json(*agent, *worktree), kDone)
                                  : worktree_text(*worktree));
    });
}

}  // namespace orv::cli
