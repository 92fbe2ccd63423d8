/*
 * Brings a file back as it was at an earlier commit and reports the outcome as a commit. The
 * callback gives the parsed RestoreArgs to restore(), which checks the agent and git, lets
 * ops::restore_path do the work and turns either kind of error into a Failure. Success becomes a
 * CommitResult, rendered by the same commit_text, commit_json and commit_status that the commit
 * command's header offers; restore_text adds only the case in which no commit was needed.
 */
#include <orv/cli/commands/restore.hpp>

#include <memory>
#include <variant>

#include <orv/cli/commands/commit.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

// Filled while the command line is parsed and read when the command runs. `at` keeps the commit as
// it was typed, and the messages repeat it in that form.
struct RestoreArgs {
    std::string agent;
    std::string path;
    std::string at;
    bool force = false;
};

// The code that goes with the sentence from refusal_words; a new Why needs a case in both.
std::string_view refusal_code(ops::RestoreRefused::Why why) {
    switch (why) {
        case ops::RestoreRefused::Why::UnknownCommit:
            return "unknown-commit";
        case ops::RestoreRefused::Why::NotInHistory:
            return "not-in-history";
        case ops::RestoreRefused::Why::NotAtCommit:
            return "not-at-commit";
        case ops::RestoreRefused::Why::UncommittedChanges:
            return "uncommitted-changes";
    }
    return "failed";
}

// Where a command can help, the sentence spells it out with the caller's own arguments.
// NotAtCommit has none to offer: with notes.md and 1a2b3c4 it reads "notes.md did not exist at
// 1a2b3c4".
std::string refusal_words(const ops::RestoreRefused& refused, const RestoreArgs& args) {
    switch (refused.why) {
        case ops::RestoreRefused::Why::UnknownCommit:
            return "no commit " + args.at + " (`orv log " + args.agent + " " + args.path +
                   "` lists the commits that changed it)";
        case ops::RestoreRefused::Why::NotInHistory:
            return args.at + " is not in " + args.agent + "'s history (`orv log " + args.agent +
                   " " + args.path + "` lists it)";
        case ops::RestoreRefused::Why::NotAtCommit:
            return args.path + " did not exist at " + args.at;
        case ops::RestoreRefused::Why::UncommittedChanges:
            return args.path + " has changes nobody committed; commit them first (`orv commit " +
                   args.agent + " " + args.path + " -m ...`), or add --force to overwrite them";
    }
    return {};
}

std::expected<CommitResult, Failure> restore(const RestoreArgs& args, const Options& options) {
    if (auto refused = refuse_unknown_agent(args.agent)) {
        return std::unexpected(*refused);
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    // Progress is for a person watching, so -q and --json both turn it off.
    StatusLine line(options.quiet || options.json);
    auto restored = ops::restore_path(args.agent, args.path, args.at, args.force,
                                      progress_on(line, args.agent));
    // Cleared before anything is reported, so that the result does not land on a half-written
    // progress line.
    line.clear();
    if (!restored) {
        // The error holds one of two types. The std::get below relies on that: a third type in the
        // variant would make it throw.
        if (const auto* error = std::get_if<tracked::TrackedError>(&restored.error())) {
            return std::unexpected(payload_failure(*error, args.agent));
        }
        const auto& refused = std::get<ops::RestoreRefused>(restored.error());
        return std::unexpected(
            Failure{refusal_words(refused, args), std::string(refusal_code(refused.why))});
    }
    // Settings and clock are read after the restore, so they show what its sync left behind. The
    // last field opens the sentence about the commit, for example "restored notes.md from 1a2b3c4
    // as".
    return CommitResult{args.agent, std::move(restored->commit), stored_settings(), local_clock(),
                        "restored " + args.path + " from " + args.at + " as"};
}

Report restore_text(const CommitResult& result, const RestoreArgs& args, const Options& options) {
    // No commit means that the file already matched. That is no failure: it gets a plain line, or
    // an empty report under -q.
    if (result.outcome.commit) {
        return commit_text(result, options);
    }
    Report report;
    if (!options.quiet) {
        report.line(args.path + " is already as it was at " + args.at + "; nothing to commit");
    }
    return report;
}

}  // namespace

void setup_restore(CLI::App& parent, CommandLine& line) {
    auto args = std::make_shared<RestoreArgs>();
    CLI::App* restore_command = add_command(
        parent, line, "restore", "Bring back a file as it was at a commit, as a new commit",
        "Commits the file's content at COMMIT as \"restore PATH from COMMIT\", then syncs like "
        "any commit. History is never rewritten. Refuses when the file has changes nobody "
        "committed, unless --force.\n\nExample:\n  orv log quill notes.md\n  orv restore quill "
        "notes.md --at 1a2b3c4");
    complete_as(
        restore_command->add_option("ID", args->agent, line.help.column("The agent"))->required(),
        ValueKind::AgentId, line);
    complete_as(
        restore_command
            ->add_option("PATH", args->path, line.help.column("The file, relative to the worktree"))
            ->required(),
        ValueKind::AgentFile, line);
    complete_as(restore_command
                    ->add_option("--at", args->at, line.help.column("The commit (from `orv log`)"))
                    ->option_text("COMMIT")
                    ->required(),
                ValueKind::Commit, line);
    restore_command->add_flag("--force", args->force,
                              line.help.column("Overwrite the file's uncommitted changes"));
    add_json_flag(*restore_command, line);
    // The options are captured by reference, so the callback sees the flags as parsed, not as they
    // stood during setup; `line` must therefore outlive the command.
    run_with(*restore_command, line, [args, &options = line.options] {
        auto result = restore(*args, options);
        if (!result) {
            return print(failed(result.error(), options));
        }
        return print(options.json ? json_report(commit_json(*result), commit_status(*result))
                                  : restore_text(*result, *args, options));
    });
}

}  // namespace orv::cli
