/*
 * Implements `orv agent add`, `list` and `remove`. Each has a worker that returns a plain result,
 * and two renderers that turn that result into text or JSON. The actions registered at the end
 * join them: they run the worker after parsing, turn a failure into a report, and otherwise choose
 * the renderer by `--json`. The workers that can fail return a `Failure` with a code, so they
 * print no result themselves.
 */
#include <orv/cli/commands/agent.hpp>

#include <memory>
#include <variant>

#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/report.hpp>
#include <orv/ops/removal.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/errors.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// add

struct Added {
    std::string id;
    ops::AgentAdded added;
};

// The id is checked before git is looked for, so a bad id is reported as such even where git is
// missing. An agent that exists already is a success with `created` false, which makes repeating
// the command harmless to scripts.
std::expected<Added, Failure> add(const std::string& id) {
    if (auto refused = tracked::id_refusal(id)) {
        return std::unexpected(Failure{refused->message(), "invalid-id"});
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    auto added = ops::add_agent(id);
    if (!added) {
        return std::unexpected(failure_of(added.error()));
    }
    return Added{id, std::move(*added)};
}

// A new agent gives "added agent quill: PATH", one that was there "agent quill exists already:
// PATH". With --quiet the report is empty, as the exit code says enough.
Report added_text(const Added& result, const Options& options) {
    Report report;
    if (!options.quiet) {
        report.line((result.added.created ? "added agent " : "agent ") + result.id +
                    (result.added.created ? "" : " exists already") + ": " +
                    path_text(result.added.worktree));
    }
    return report;
}

ordered_json added_json(const Added& result) {
    ordered_json json = json_head();
    json["id"] = result.id;
    json["worktree"] = path_text(result.added.worktree);
    json["created"] = result.added.created;
    return json;
}

// list

struct Listed {
    std::vector<std::string> ids;
};

// Has no failure to report: without agents the list is empty, which prints no lines as text and an
// empty array as JSON.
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
    // Set before the loop, so that the key is there as an empty array when there are no agents.
    json["agents"] = nlohmann::ordered_json::array();
    for (const std::string& id : result.ids) {
        json["agents"].push_back(id);
    }
    return json;
}

// remove

struct RemoveArgs {
    // The parser writes these fields through the options bound in `setup_agent`; they hold the
    // line's values by the time the action runs.
    std::string id;
    bool delete_branch = false;
    bool force = false;
};

struct Removed {
    std::string id;
    ops::AgentRemoved removed;
};

// Library errors keep their shared wording. A refusal is worded here from the details it carries,
// such as file and stash counts or unpushed commits, and each reason has its own code for scripts.
Failure removal_failure(const ops::RemoveError& error, const std::string& id) {
    if (const auto* failed = std::get_if<tracked::TrackedError>(&error)) {
        return failure_of(*failed);
    }
    const auto& refused = std::get<ops::RemoveRefused>(error);
    using Why = ops::RemoveRefused::Why;
    switch (refused.why) {
        case Why::NoSuchAgent:
            // Asks again for the fuller message, which can list the existing agents or say that
            // this one was removed. The plain sentence remains for when that check finds nothing
            // to refuse.
            if (auto unknown = refuse_unknown_agent(id)) {
                return *unknown;
            }
            return Failure{"no agent " + id, "unknown-agent"};
        case Why::UncommittedWork:
            return Failure{mishap_text(uncommitted_work(id, refused.files, refused.stash_entries)),
                           "uncommitted-changes"};
        case Why::UnpushedCommits:
            return Failure{mishap_text(unpushed_commits(id, refused.unpushed, refused.ever_pushed)),
                           "unpushed-commits"};
        case Why::NotAWorktree:
            return Failure{
                mishap_text(not_a_worktree(id, path_text(agent_worktree(id)), refused.detail)),
                "not-a-worktree"};
    }
    return Failure{"not removed", "failed"};
}

std::expected<Removed, Failure> remove(const RemoveArgs& args, const Options& options) {
    // Nothing is made for an id that names nothing (the home included); a removed agent's
    // branch can still be deleted.
    if (auto refused = refuse_unknown_agent(args.id);
        refused && !(refused->code == "removed-agent" && args.delete_branch)) {
        return std::unexpected(*refused);
    }
    StatusLine line(options.quiet || options.json);
    auto removed =
        ops::remove_agent(args.id, {args.delete_branch, args.force}, progress_on(line, args.id));
    // Cleared before the outcome is looked at, so that neither the report nor a failure is printed
    // after leftover progress text.
    line.clear();
    if (!removed) {
        return std::unexpected(removal_failure(removed.error(), args.id));
    }
    return Removed{args.id, std::move(*removed)};
}

// Three outcomes are told apart: the branch was deleted, the branch is kept (a tip is known), or
// there is no branch to speak of. Stash entries and set-aside directories that remain are listed
// after any of them, since they outlive the worktree.
Report removed_text(const Removed& result, const Options& options) {
    Report report;
    const ops::AgentRemoved& removed = result.removed;
    const std::string& id = result.id;
    const std::string branch = owlery::agent_branch(id);
    if (options.quiet) {
        return report;
    }
    // Must be tested before `branch_tip` alone, because a deleted branch has a tip too. The tip is
    // dereferenced here without a test, so the library has to set it whenever it sets
    // `branch_deleted`.
    if (removed.branch_deleted) {
        report.line("removed agent " + id + " and its branch " + branch + " (it was at " +
                    removed.branch_tip->substr(0, 7) +
                    "); the remote's copy of the branch is left as it is");
    } else if (removed.branch_tip) {
        report.line("removed agent " + id + ": its worktree is gone; its branch " + branch +
                    " keeps its history (`orv log " + id + "`), and `orv agent add " + id +
                    "` brings it back");
    } else {
        report.line("removed agent " + id + ": its worktree is gone");
    }
    if (removed.stash_entries > 0) {
        report.line(std::to_string(removed.stash_entries) +
                    (removed.stash_entries == 1 ? " stash entry" : " stash entries") +
                    " made for it stay in the repository's stash");
    }
    for (const ops::SalvageDir& dir : removed.salvage) {
        report.line("set-aside files stay in " + path_text(dir.path));
    }
    return report;
}

ordered_json removed_json(const Removed& result) {
    const ops::AgentRemoved& removed = result.removed;
    ordered_json json = json_head();
    json["id"] = result.id;
    json["worktree_removed"] = removed.worktree_removed;
    json["branch_deleted"] = removed.branch_deleted;
    // The full commit id, where the text form shows seven characters; null when there was no
    // branch tip, so the key is present either way.
    json["branch_tip"] =
        removed.branch_tip ? ordered_json(*removed.branch_tip) : ordered_json(nullptr);
    json["stash_entries"] = removed.stash_entries;
    json["salvage"] = ordered_json::array();
    for (const ops::SalvageDir& dir : removed.salvage) {
        json["salvage"].push_back({{"path", path_text(dir.path)}, {"entries", dir.entries}});
    }
    return json;
}

}  // namespace

// Only builds the commands; nothing here touches the home. `line` is held by reference in the
// registered actions and must outlive them.
void setup_agent(CLI::App& parent, CommandLine& line) {
    CLI::App* agent =
        add_command(parent, line, "agent", "Add an agent, list them, or remove one",
                    "Example:\n  orv agent add quill\n  orv agent list\n  orv agent remove quill");
    // Exactly one of the commands below has to follow, so a bare `orv agent` is a parse error.
    agent->require_subcommand(1);

    // Shared ownership, because the parser writes to this string and the action reads it after
    // this function has returned. The action's copy of the pointer keeps it alive for both.
    auto id = std::make_shared<std::string>();
    CLI::App* add_one = add_command(
        *agent, line, "add", "Create agent ID: its worktree and branch a-ID",
        "Creates the agent's worktree (`orv path ID` prints it) on a new branch a-ID, wired to the "
        "sync remote when sync is on. Every other command refuses an agent that does not exist, "
        "so a typo never creates one. An agent removed with its branch kept comes back on that "
        "branch, with its history.\n\nExample:\n  orv agent add quill");
    // A new id: completion offers none of the existing ones.
    add_one->add_option("ID", *id, line.help.column("Letters, digits, _ and -"))->required();
    add_json_flag(*add_one, line);
    // The options are captured by reference, so the action sees flags such as --json as parsed,
    // not as they stood at setup. What `print` returns becomes the command's result.
    run_with(*add_one, line, [id, &options = line.options] {
        auto added = add(*id);
        if (!added) {
            return print(failed(added.error(), options));
        }
        return print(options.json ? json_report(added_json(*added), kDone)
                                  : added_text(*added, options));
    });

    CLI::App* list_command = add_command(*agent, line, "list", "Print every agent's id, one a line",
                                         "Example:\n  orv agent list");
    add_json_flag(*list_command, line);
    run_with(*list_command, line, [&options = line.options] {
        const Listed listed = list();
        return print(options.json ? json_report(listed_json(listed), kDone) : listed_text(listed));
    });

    // Held the same way as the id above, with one object for the argument and both flags.
    auto removal = std::make_shared<RemoveArgs>();
    CLI::App* remove_command = add_command(
        *agent, line, "remove", "Remove agent ID's worktree; its branch and history stay",
        "The worktree goes; the branch a-ID, and with it the agent's history, stays (`orv log`, "
        "`orv show` and `orv diff` still read it) unless --delete-branch, and the remote's copy "
        "of the branch is never touched. Refuses an agent whose worktree holds work nobody "
        "committed (or drafts the sync set aside), and a branch to delete whose commits never "
        "reached the remote, unless --force.\n\nExample:\n  orv agent remove quill\n  orv agent "
        "remove quill --delete-branch");
    // Existing agents are offered for this ID by the shell's completion, unlike for `add`.
    complete_as(
        remove_command->add_option("ID", removal->id, line.help.column("The agent"))->required(),
        ValueKind::AgentId, line);
    remove_command->add_flag("--delete-branch", removal->delete_branch,
                             line.help.column("Delete the branch a-ID too, and its history"));
    // One flag lifts both refusals, uncommitted work and unpushed commits; it does not by itself
    // delete the branch.
    remove_command->add_flag(
        "--force", removal->force,
        line.help.column("Even with uncommitted work, or commits no remote holds: they are lost"));
    add_json_flag(*remove_command, line);
    run_with(*remove_command, line, [removal, &options = line.options] {
        auto removed = remove(*removal, options);
        if (!removed) {
            return print(failed(removed.error(), options));
        }
        return print(options.json ? json_report(removed_json(*removed), kDone)
                                  : removed_text(*removed, options));
    });
}

}  // namespace orv::cli
