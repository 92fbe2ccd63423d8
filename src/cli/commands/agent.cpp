#include "cli/commands/agent.hpp"

#include <memory>

#include "cli/report.hpp"
#include "common/tracked/errors.hpp"
#include "common/tracked/worktree.hpp"

namespace orv::cli {
namespace {

struct Added {
    std::string id;
    ops::AgentAdded added;
};

std::expected<Added, Failure> add(const std::string& id) {
    if (auto refused = tracked::id_refusal(id)) {
        return std::unexpected(Failure{refused->message()});
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words()});
    }
    auto added = ops::add_agent(id);
    if (!added) {
        return std::unexpected(Failure{failure_words(added.error())});
    }
    return Added{id, std::move(*added)};
}

Report added_text(const Added& result, const Options& options) {
    Report report;
    if (!options.quiet) {
        report.line((result.added.created ? "added agent " : "agent ") + result.id +
                    (result.added.created ? "" : " exists already") + ": " +
                    path_text(result.added.worktree));
    }
    return report;
}

struct Listed {
    std::vector<std::string> ids;
};

Listed list() {
    Listed result;
    for (const ops::KnownAgent& known : existing_agents()) {
        result.ids.push_back(known.id);
    }
    return result;
}

Report listed_text(const Listed& result) {
    Report report;
    for (const std::string& id : result.ids) {
        report.line(id);
    }
    return report;
}

nlohmann::ordered_json listed_json(const Listed& result) {
    nlohmann::ordered_json json = json_head();
    json["agents"] = nlohmann::ordered_json::array();
    for (const std::string& id : result.ids) {
        json["agents"].push_back(id);
    }
    return json;
}

}  // namespace

void setup_agent(CLI::App& parent, CommandLine& line) {
    CLI::App* agent = add_command(parent, line, "agent", "Add an agent, or list them",
                                  "Example:\n  orv agent add quill\n  orv agent list");
    agent->require_subcommand(1);

    auto id = std::make_shared<std::string>();
    CLI::App* add_one = add_command(
        *agent, line, "add", "Create agent ID: its worktree and branch a-ID",
        "Creates the agent's worktree (`orv path ID` prints it) on a new branch a-ID, wired to the "
        "sync remote when sync is on. Every other command refuses an agent that does not exist, "
        "so a typo never creates one.\n\nExample:\n  orv agent add quill");
    // A new id: completion offers none of the existing ones.
    add_one->add_option("ID", *id, line.help.column("Letters, digits, _ and -"))->required();
    run_with(*add_one, line, [id, &options = line.options] {
        auto added = add(*id);
        return print(added ? added_text(*added, options) : failed(added.error()));
    });

    CLI::App* list_command = add_command(*agent, line, "list", "Print every agent's id, one a line",
                                         "Example:\n  orv agent list");
    add_json_flag(*list_command, line);
    run_with(*list_command, line, [&options = line.options] {
        const Listed listed = list();
        return print(options.json ? json_report(listed_json(listed), kDone) : listed_text(listed));
    });
}

}  // namespace orv::cli
