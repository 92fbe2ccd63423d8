/*
 * Carries out `orv commit`: it refuses bad input first, then has ops::commit_and_sync do the work,
 * and keeps the outcome, the settings stored afterwards and a clock in one CommitResult. Text and
 * JSON are both built from that result, so neither reads settings or time again. Commit and sync
 * are judged apart: once the commit is made, a sync that did not happen changes the words and the
 * exit code but is no Failure.
 */
#include <orv/cli/commands/commit.hpp>

#include <memory>

#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/replay_words.hpp>
#include <orv/cli/usage.hpp>
#include <orv/git/clock.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// A commit that had nothing to commit ran no sync; what the sync would be doing now is what a
// script needs to hear, not "off" while sync is on.
std::string_view outcome_without_commit(const owlery::SyncSettings& settings, const Clock& clock) {
    // Failing answers without a look at the retry time, and the three states that are not on all
    // read as off. Only Enabled goes on to the check below.
    switch (settings.state) {
        case owlery::SyncState::Failing:
            return outcome_word(ops::SyncAfterCommit::Stopped);
        case owlery::SyncState::Enabled:
            break;
        case owlery::SyncState::Unset:
        case owlery::SyncState::Declined:
        case owlery::SyncState::RemindLater:
            return outcome_word(ops::SyncAfterCommit::Off);
    }
    // The compare is strict: with a retry due at 20:45 this is backing off at 20:40, and no longer
    // at 20:45 itself. A time that is missing or cannot be parsed counts as no wait.
    if (settings.next_retry_after_ts) {
        const auto retry = git::parse_rfc3339(*settings.next_retry_after_ts);
        if (retry && *retry > clock.now) {
            return outcome_word(ops::SyncAfterCommit::BackingOff);
        }
    }
    return "skipped";
}

// "stopped since 20:40 (5 s ago): ..." where the status line says "stopped 5 s ago (20:40): ...".
std::string stopped_words(const owlery::SyncSettings& settings, const Clock& clock) {
    // Rewrites the head of describe_sync's sentence and keeps the rest. `said` must match that
    // head to the letter; when it does not, the sentence is returned as it came. With "stopped 5 s
    // ago (20:40)" the cut falls after 23 characters.
    std::string text = describe_sync(settings, clock, false);
    if (settings.last_failure_ts) {
        const std::string ago = ago_words(*settings.last_failure_ts, clock.now);
        const std::string when = clock_words(*settings.last_failure_ts, clock);
        const std::string said = "stopped " + ago + " (" + when + ")";
        if (!ago.empty() && text.starts_with(said)) {
            text = "stopped since " + when + " (" + ago + ")" + text.substr(said.size());
        }
    }
    return text;
}

struct CommitArgs {
    std::string agent;
    std::vector<std::string> paths;
    std::string message;
};

// git's own rule: a message of blanks only is no message.
bool is_empty_message(std::string_view message) {
    return message.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Each refusal returns before commit_and_sync is called, so a Failure from one of these checks
// means that this run has committed nothing.
std::expected<CommitResult, Failure> commit(const CommitArgs& args, const CLI::App& command,
                                            const CommandLine& command_line) {
    const Options& options = command_line.options;
    if (is_empty_message(args.message)) {
        return std::unexpected(
            usage_failure(mishap_text(usage_empty_message()), command, command_line));
    }
    if (auto refused = refuse_unknown_agent(args.agent)) {
        return std::unexpected(*refused);
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    StatusLine line(options.quiet || options.json);
    auto committed =
        ops::commit_and_sync(args.agent, args.paths, args.message, progress_on(line, args.agent));
    line.clear();
    if (!committed) {
        return std::unexpected(payload_failure(committed.error(), args.agent));
    }
    // Settings and clock are read after the sync, so they show what it stored. The outcome is
    // moved out of `committed` here; from this line on it must be read through `result`.
    CommitResult result{args.agent, std::move(*committed), stored_settings(), local_clock()};
    if (result.outcome.sync == ops::SyncAfterCommit::SetAside) {
        result.set_aside = sync::set_aside_record(agent_worktree(args.agent));
    }
    return result;
}

}  // namespace

// Git's text is searched for an unmatched path only when the error is a GitFailed; without such a
// path it too falls through to failure_of.
Failure payload_failure(const tracked::TrackedError& error, const std::string& agent) {
    if (const auto* failed = std::get_if<tracked::GitFailed>(&error)) {
        if (auto path = unmatched_pathspec(failed->text)) {
            return Failure{mishap_text(missing_payload_file(agent, *path)), "missing-file"};
        }
    }
    return failure_of(error);
}

// Queued counts as done, like Off and Pushed; the other outcomes give kNotSynced. The commit
// itself is not looked at, so for a run with nothing to commit the code rests on the `sync` value
// that commit_and_sync left.
int commit_status(const CommitResult& result) {
    const ops::SyncAfterCommit sync = result.outcome.sync;
    return sync == ops::SyncAfterCommit::Off || sync == ops::SyncAfterCommit::Pushed ||
                   sync == ops::SyncAfterCommit::Queued
               ? kDone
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
    // The four cases that call fail are the ones for which commit_status gives kNotSynced; change
    // both together, or text and JSON runs end with different codes. The fail calls do not depend
    // on -q.
    switch (outcome.sync) {
        case ops::SyncAfterCommit::Off:
            break;
        case ops::SyncAfterCommit::Pushed:
            if (!options.quiet) {
                report.line("pushed to " + url_for_display(settings.remote_url.value_or("")));
            }
            break;
        case ops::SyncAfterCommit::Failed:
            // Has to come before the general wording: here the decision explains the failure,
            // while the text below dereferences sync_error, which must hold a value by then.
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
            report.fail(
                "committed, but not synced: sync is " + stopped_words(settings, result.clock),
                kNotSynced);
            break;
        case ops::SyncAfterCommit::Queued:
            break;
        case ops::SyncAfterCommit::SetAside:
            // commit() looks up set_aside for this outcome alone; other code that builds a
            // CommitResult has to fill it as well for these words.
            report.fail("committed, but not synced: " +
                            set_aside_words(result.agent, result.set_aside, result.clock),
                        kNotSynced);
            break;
    }
    return report;
}

// Unlike the text, this names an outcome for sync even when there was no commit: with sync enabled
// and no retry pending that is "skipped", beside a null commit.
ordered_json commit_json(const CommitResult& result) {
    const ops::CommitOutcome& outcome = result.outcome;
    ordered_json json = json_head();
    json["id"] = result.agent;
    json["agent"] = result.agent;  // the name schema 1 began with; "id" as everywhere else
    json["commit"] = outcome.commit ? ordered_json(*outcome.commit) : ordered_json(nullptr);
    const std::string_view outcome_text =
        outcome.commit ? outcome_word(outcome.sync)
                       : outcome_without_commit(result.settings, result.clock);
    // Compared as words because the outcome may come from either of two functions. The retry time
    // is given only while it is being waited for; under any other outcome a stored one is shown as
    // null.
    const bool backing_off = outcome_text == outcome_word(ops::SyncAfterCommit::BackingOff);
    json["sync"] = {
        {"state", owlery::sync_state_text(result.settings.state)},
        {"outcome", outcome_text},
        {"reason", outcome.sync_error
                       ? ordered_json(without_secrets(recorded_reason(*outcome.sync_error)))
                       : ordered_json(nullptr)},
        {"next_retry_after_ts", backing_off && result.settings.next_retry_after_ts
                                    ? ordered_json(*result.settings.next_retry_after_ts)
                                    : ordered_json(nullptr)},
        {"replay", replay_json(outcome.decision)}};
    return json;
}

void setup_commit(CLI::App& parent, CommandLine& line) {
    // Shared, since the parser writes into these fields and the callback reads them after this
    // function has returned; the callback's copy of the pointer keeps them alive. `line` is
    // captured by reference and has to outlive the callback.
    auto args = std::make_shared<CommitArgs>();
    CLI::App* commit_command = add_command(
        parent, line, "commit", "Commit files of an agent, then sync when sync is on",
        "Paths are relative to the agent's worktree and taken literally. Nothing to commit is no "
        "failure (exit 0). Exits 3 when the commit was made but did not reach the remote.\n\n"
        "Example:\n  orv commit quill notes.md -m \"first notes\"");
    complete_as(
        commit_command->add_option("ID", args->agent, line.help.column("The agent"))->required(),
        ValueKind::AgentId, line);
    // CLI11 fills positionals in the order they are added, so ID has to stay before PATH, which
    // takes the words that remain.
    complete_as(
        commit_command->add_option("PATH", args->paths, line.help.column("Files of its worktree"))
            ->required(),
        ValueKind::AgentFile, line);
    commit_command
        ->add_option("-m,--message", args->message, line.help.column("The commit message"))
        ->option_text("MESSAGE")
        ->required();
    add_json_flag(*commit_command, line);
    run_with(*commit_command, line, [args, commit_command, &line] {
        const Options& options = line.options;
        auto result = commit(*args, *commit_command, line);
        if (!result) {
            return print(failed(result.error(), options));
        }
        return print(options.json ? json_report(commit_json(*result), commit_status(*result))
                                  : commit_text(*result, options));
    });
}

}  // namespace orv::cli
