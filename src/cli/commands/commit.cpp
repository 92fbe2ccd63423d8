#include "cli/commands/commit.hpp"

#include <memory>

#include "cli/replay_words.hpp"
#include "common/tracked/errors.hpp"

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

std::string_view sync_outcome_text(ops::SyncAfterCommit sync) {
    switch (sync) {
        case ops::SyncAfterCommit::Off:
            return "off";
        case ops::SyncAfterCommit::Stopped:
            return "stopped";
        case ops::SyncAfterCommit::Pushed:
            return "pushed";
        case ops::SyncAfterCommit::Failed:
            return "failed";
        case ops::SyncAfterCommit::BackingOff:
            return "backing-off";
    }
    return "";
}

struct CommitArgs {
    std::string agent;
    std::vector<std::string> paths;
    std::string message;
};

std::expected<CommitResult, Failure> commit(const CommitArgs& args, const Options& options) {
    if (const std::string unknown = unknown_agent(args.agent); !unknown.empty()) {
        return std::unexpected(Failure{unknown});
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words()});
    }
    StatusLine line(options.quiet || options.json);
    auto committed =
        ops::commit_and_sync(args.agent, args.paths, args.message, progress_on(line, args.agent));
    line.clear();
    if (!committed) {
        return std::unexpected(Failure{failure_words(committed.error())});
    }
    return CommitResult{args.agent, std::move(*committed), stored_settings(), local_clock()};
}

}  // namespace

int commit_status(const CommitResult& result) {
    const ops::SyncAfterCommit sync = result.outcome.sync;
    return sync == ops::SyncAfterCommit::Off || sync == ops::SyncAfterCommit::Pushed ? kDone
                                                                                     : kNotSynced;
}

Report commit_text(const CommitResult& result, const Options& options) {
    Report report;
    const ops::CommitOutcome& outcome = result.outcome;
    if (!outcome.commit) {
        if (!options.quiet) {
            report.line("nothing to commit for " + result.agent);
        }
        return report;
    }
    if (!options.quiet) {
        report.line(result.what + " " + outcome.commit->substr(0, 7) + " to " + result.agent);
    }
    const owlery::SyncSettings& settings = result.settings;
    // What the policy decided, before the push's word: it says what the worktree holds now. A
    // decision that set something of the remote's aside is said under -q too.
    if (outcome.decision && outcome.decision->replayed() &&
        (!options.quiet || needs_a_look(*outcome.decision))) {
        const std::string sentence = replay_sentence(result.agent, *outcome.decision);
        if (options.quiet) {
            report.note("orv: " + sentence + "\n");
        } else {
            report.line(sentence);
        }
    }
    switch (outcome.sync) {
        case ops::SyncAfterCommit::Off:
            break;
        case ops::SyncAfterCommit::Pushed:
            if (!options.quiet) {
                report.line("pushed to " + url_for_display(settings.remote_url.value_or("")));
            }
            break;
        case ops::SyncAfterCommit::Failed:
            if (outcome.decision && !outcome.decision->replayed()) {
                // The push was refused only because the replay before it could not be made.
                report.fail("committed, but not synced: " +
                                replay_sentence(result.agent, *outcome.decision),
                            kNotSynced);
                break;
            }
            report.fail("committed, but not synced: " +
                            sync_failure_words(*outcome.sync_error, settings, options) +
                            " Retried " + retry_words(settings, result.clock) +
                            ", or now by `orv sync now`.",
                        kNotSynced);
            break;
        case ops::SyncAfterCommit::BackingOff:
            report.fail("committed, but not synced yet: an earlier sync failed; retried " +
                            retry_words(settings, result.clock) +
                            ", or now by `orv sync now` (`orv status` says why it failed).",
                        kNotSynced);
            break;
        case ops::SyncAfterCommit::Stopped:
            report.fail("committed, but not synced: sync is " +
                            describe_sync(settings, result.clock, false),
                        kNotSynced);
            break;
    }
    return report;
}

ordered_json commit_json(const CommitResult& result) {
    const ops::CommitOutcome& outcome = result.outcome;
    ordered_json json = json_head();
    json["agent"] = result.agent;
    json["commit"] = outcome.commit ? ordered_json(*outcome.commit) : ordered_json(nullptr);
    json["sync"] = {
        {"outcome", sync_outcome_text(outcome.sync)},
        {"reason", outcome.sync_error
                       ? ordered_json(without_secrets(recorded_reason(*outcome.sync_error)))
                       : ordered_json(nullptr)},
        {"next_retry_after_ts",
         outcome.sync == ops::SyncAfterCommit::BackingOff && result.settings.next_retry_after_ts
             ? ordered_json(*result.settings.next_retry_after_ts)
             : ordered_json(nullptr)},
        {"replay", replay_json(outcome.decision)}};
    return json;
}

void setup_commit(CLI::App& parent, CommandLine& line) {
    auto args = std::make_shared<CommitArgs>();
    CLI::App* commit_command = add_command(
        parent, line, "commit", "Commit files of an agent, then sync when sync is on",
        "Paths are relative to the agent's worktree and taken literally. Nothing to commit is no "
        "failure (exit 0). Exits 3 when the commit was made but did not reach the remote.\n\n"
        "Example:\n  orv commit quill notes.md -m \"first notes\"");
    complete_as(
        commit_command->add_option("ID", args->agent, line.help.column("The agent"))->required(),
        ValueKind::AgentId, line);
    complete_as(
        commit_command->add_option("PATH", args->paths, line.help.column("Files of its worktree"))
            ->required(),
        ValueKind::AgentFile, line);
    commit_command
        ->add_option("-m,--message", args->message, line.help.column("The commit message"))
        ->required();
    add_json_flag(*commit_command, line);
    run_with(*commit_command, line, [args, &options = line.options] {
        auto result = commit(*args, options);
        if (!result) {
            return print(failed(result.error()));
        }
        return print(options.json ? json_report(commit_json(*result), commit_status(*result))
                                  : commit_text(*result, options));
    });
}

}  // namespace orv::cli
