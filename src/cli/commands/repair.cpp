/*
 * Runs the repair of the home and reports what it did. repair() makes sure git can start and calls
 * ops::repair_home; an error there ends the command, while troubles met inside a finished repair
 * travel in the RepairReport. That report goes either to repair_text, which sets the exit code
 * along with its lines, or to repair_json, with repair_json_status working out the code
 * separately.
 */
#include <orv/cli/commands/repair.hpp>

#include <algorithm>

#include <orv/cli/report.hpp>
#include <orv/ops/repair.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// There is no default case, so a compiler that checks switches can point at an enumerator added
// without words; the return after the switch covers a value outside the enum.
std::string_view repair_words(ops::WorktreeRepair what) {
    switch (what) {
        case ops::WorktreeRepair::Present:
            return "worktree present";
        case ops::WorktreeRepair::Added:
            return "worktree added from its branch";
        case ops::WorktreeRepair::Salvaged:
            return "directory held files but was no worktree: salvaged into a new worktree";
        case ops::WorktreeRepair::Failed:
            return "failed";
    }
    return "";
}

// Single words for programs to compare, separate from repair_words so that a sentence can be
// reworded without changing the JSON.
std::string_view repair_json_words(ops::WorktreeRepair what) {
    switch (what) {
        case ops::WorktreeRepair::Present:
            return "present";
        case ops::WorktreeRepair::Added:
            return "added";
        case ops::WorktreeRepair::Salvaged:
            return "salvaged";
        case ops::WorktreeRepair::Failed:
            return "failed";
    }
    return "";
}

// Git's absence gets a code of its own, git-unavailable, and repair_home is then not called at
// all.
std::expected<ops::RepairReport, Failure> repair() {
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    auto repaired = ops::repair_home();
    if (!repaired) {
        return std::unexpected(failure_of(repaired.error()));
    }
    return std::move(*repaired);
}

Report repair_text(const ops::RepairReport& repaired) {
    Report report;
    report.line("repository: " + std::string(repaired.bootstrapped ? "created " : "present ") +
                path_text(repaired.repository));
    // An error takes the place of the count, so the text does not say how many agents had been
    // migrated; the JSON carries both values. With no error and a count of 0 the layout is not
    // mentioned.
    if (repaired.migration_error) {
        report.fail("legacy layout: " + *repaired.migration_error);
    } else if (repaired.migrated > 0) {
        report.line("legacy layout: migrated " + std::to_string(repaired.migrated) + " agents");
    }
    for (const ops::AgentRepair& agent : repaired.agents) {
        // The error replaces the worktree words and the note on the lock, and the loop goes on, so
        // one broken agent does not hide those after it.
        if (agent.error) {
            report.fail(agent.id + ": " + *agent.error);
            continue;
        }
        report.line(agent.id + ": " + std::string(repair_words(agent.worktree)) +
                    (agent.cleared_stale_lock ? "; removed a stale index.lock" : ""));
    }
    if (repaired.agents.empty()) {
        report.line("no agents");
    }
    // A check with any other outcome leaves no line: only what was mended or still needs a hand is
    // told.
    for (const ops::RepairCheck& check : repaired.checks) {
        if (check.outcome == ops::CheckOutcome::Fixed) {
            report.line(check.what + ": " + check.detail);
        } else if (check.outcome == ops::CheckOutcome::StillWrong) {
            report.fail(check.what + ": " + check.detail + "; next: " + check.next_step);
        }
    }
    if (repaired.still_broken()) {
        report.code = kFailed;
    }
    return report;
}

// The JSON form does not list the checks, and its exit status has never counted them: only the
// migration and the agents' worktrees.
int repair_json_status(const ops::RepairReport& repaired) {
    // One agent with an error is enough, and so is a migration error when there are no agents.
    const bool agent_failed =
        std::any_of(repaired.agents.begin(), repaired.agents.end(),
                    [](const ops::AgentRepair& agent) { return agent.error.has_value(); });
    return repaired.migration_error || agent_failed ? kFailed : kDone;
}

ordered_json repair_json(const ops::RepairReport& repaired) {
    ordered_json json = json_head();
    json["repository"] = path_text(repaired.repository);
    json["bootstrapped"] = repaired.bootstrapped;
    json["migrated"] = repaired.migrated;
    // Null stands for "no error", so the key is there in every answer; the agents' own errors
    // follow the same rule.
    json["migration_error"] =
        repaired.migration_error ? ordered_json(*repaired.migration_error) : ordered_json(nullptr);
    // Made an array before the loop, so that a home without agents gives [] rather than no key.
    json["agents"] = ordered_json::array();
    for (const ops::AgentRepair& agent : repaired.agents) {
        json["agents"].push_back(
            {{"id", agent.id},
             {"worktree", repair_json_words(agent.worktree)},
             {"cleared_stale_lock", agent.cleared_stale_lock},
             {"error", agent.error ? ordered_json(*agent.error) : ordered_json(nullptr)}});
    }
    return json;
}

}  // namespace

void setup_repair(CLI::App& parent, CommandLine& line) {
    CLI::App* repair_command = add_command(
        parent, line, "repair", "Check the home and mend what is broken",
        "Runs the bootstrap, the migration of a legacy layout and every agent's worktree checks, "
        "and says what each took.\n\nExample:\n  orv repair");
    add_json_flag(*repair_command, line);
    run_with(*repair_command, line, [&options = line.options] {
        auto repaired = repair();
        if (!repaired) {
            return print(failed(repaired.error(), options));
        }
        return print(options.json
                         ? json_report(repair_json(*repaired), repair_json_status(*repaired))
                         : repair_text(*repaired));
    });
}

}  // namespace orv::cli
