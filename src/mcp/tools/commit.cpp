// `commit` and `restore`: the two tools that make a commit, and then sync it as any commit does.

#include <string>
#include <variant>

#include <orv/cli/commands.hpp>
#include <orv/cli/commands/commit.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/mcp/tools/tools.hpp>
#include <orv/ops/commit.hpp>

namespace orv::mcp {
namespace {

// What both tools give back: the command line's `commit --json` object.
constexpr std::string_view kCommitOutput = R"json({
  "type": "object",
  "properties": {
    "commit": {"type": ["string", "null"],
               "description": "The new commit's full id; null when there was nothing to commit"},
    "sync": {
      "type": "object",
      "description": "What became of the sync after the commit",
      "properties": {
        "state": {"enum": ["unset", "enabled", "declined", "remind-later", "failing"],
                  "description": "The sync's state as stored"},
        "outcome": {"enum": ["off", "pushed", "failed", "backing-off", "stopped", "skipped"],
                    "description": "off: sync is not on; pushed: the commit is on the remote; failed: the push failed (reason says why); backing-off: an earlier failure holds syncs back until next_retry_after_ts; stopped: the remote was found gone, a person must enable sync again; skipped: nothing to commit, so nothing to sync"},
        "reason": {"type": ["string", "null"]},
        "next_retry_after_ts": {"type": ["string", "null"]}
      },
      "required": ["outcome", "reason", "next_retry_after_ts"]
    }
  },
  "required": ["commit", "sync"]
})json";

// Gathers what cli::commit_text and cli::commit_json take, so both tools report through the same
// forms. `what` words the deed: restoring notes.md from HEAD~2 passes "restored notes.md from
// HEAD~2 as". The settings are read here, after the commit and its sync have run.
cli::CommitResult result_of(const ServedAgent& agent, ops::CommitOutcome outcome,
                            std::string what = "committed") {
    return cli::CommitResult{agent.id.text(), std::move(outcome), cli::stored_settings(),
                             cli::local_clock(), std::move(what)};
}

// All paths are checked before the library is called, so one refused path fails the whole call and
// nothing is committed, not even the paths that were fine.
ToolResult commit(const ServedAgent& agent, const Json& arguments) {
    auto paths = served_paths(agent, arguments.at("paths"));
    if (!paths) {
        // The error is a finished ToolResult already, so it goes back without new wording.
        return paths.error();
    }
    auto committed =
        ops::commit_and_sync(agent.id.text(), *paths, text_argument(arguments, "message"));
    if (!committed) {
        return tool_failure(committed.error());
    }
    const cli::CommitResult result = result_of(agent, std::move(*committed));
    return tool_success(report_text(cli::commit_text(result, {})), cli::commit_json(result));
}

// A restore that did not run: what happened in the library's words, what to do in terms of this
// server's tools.
std::string refusal_words(const ops::RestoreRefused& refused, const ServedAgent& agent,
                          const std::string& path) {
    const std::string& id = agent.id.text();
    const std::string& commit = refused.commit;
    // Each case returns its own sentence, in most of them the command line's words for what
    // happened and then the tool to call next. There is no default label, so a compiler can warn
    // when a new reason has no case.
    switch (refused.why) {
        case ops::RestoreRefused::Why::UnknownCommit:
            // The path is put into the hint ready to be used: for notes.md it reads `log` with
            // "path": "notes.md".
            return cli::unknown_commit(id, commit).what + "; `log` with \"path\": \"" + path +
                   "\" lists the commits that changed it";
        case ops::RestoreRefused::Why::NotInHistory:
            return cli::not_in_history(id, commit).what + "; `log` lists the commits";
        case ops::RestoreRefused::Why::NotAtCommit:
            return cli::not_at_commit(id, path, commit).what +
                   "; `log` with \"path\" lists the commits that changed it";
        case ops::RestoreRefused::Why::UncommittedChanges:
            return path +
                   " has changes nobody committed; commit them first (`commit`), or "
                   "call `restore` with \"force\": true to overwrite them";
    }
    // Reached only when `why` holds a value without a case above.
    return "restore refused";
}

// An error from restore_path is one of two kinds: a TrackedError, which has its words already, or
// a RestoreRefused, which refusal_words explains. A success may still hold no commit, when the
// file already was as asked.
ToolResult restore(const ServedAgent& agent, const Json& arguments) {
    auto path = served_path(agent, text_argument(arguments, "path"));
    if (!path) {
        return path.error();
    }
    const std::string& commit = text_argument(arguments, "commit");
    // A missing "force" counts as false. The default is applied here; the "default" in the input
    // schema only tells the client about it, so the two have to agree.
    auto restored =
        ops::restore_path(agent.id.text(), *path, commit, flag_argument(arguments, "force", false));
    if (!restored) {
        if (const auto* error = std::get_if<tracked::TrackedError>(&restored.error())) {
            return tool_failure(*error);
        }
        // Relies on RestoreRefused being the only other alternative. With a third one std::get
        // would throw, and the call would be reported as a failure inside the server.
        return tool_failure(
            refusal_words(std::get<ops::RestoreRefused>(restored.error()), agent, *path));
    }
    // Moves only the commit part out of `restored`; from_commit is still read below.
    const cli::CommitResult result = result_of(agent, std::move(restored->commit),
                                               "restored " + *path + " from " + commit + " as");
    Json structured = cli::commit_json(result);
    // restore_tool adds the same member to its output schema as a required one, so a change here
    // needs one there.
    structured["from_commit"] = restored->from_commit;
    // Without a new commit there is no id to report, so the text is made here: "notes.md is
    // already as it was at HEAD~2; nothing to commit". This is still a success.
    const std::string text = result.outcome.commit ? report_text(cli::commit_text(result, {}))
                                                   : *path + " is already as it was at " + commit +
                                                         "; nothing to commit\n";
    return tool_success(text, std::move(structured));
}

}  // namespace

// `commit` relies on this input schema: both members are required, paths holds at least one entry
// and no string is empty, so loosening it means adding checks there. The open_world hint is set
// because the sync after the commit may reach the remote.
Tool commit_tool() {
    return Tool{
        .name = "commit",
        .title = "Commit files",
        .description =
            "Commits files of your worktree as one commit, stamped with the machine and project "
            "it came from, then syncs it to the remote when sync is on. Nothing to commit is no "
            "failure (commit is null). A sync that fails is no failure of the commit either: the "
            "commit is made, and sync.outcome says what became of the sync.",
        .input_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "paths": {"type": "array", "minItems": 1,
                      "items": {"type": "string", "minLength": 1},
                      "description": "Files to commit, relative to the worktree (\"notes.md\", \"drafts/plan.md\"); taken literally, never as patterns. A file that was deleted is committed as deleted."},
            "message": {"type": "string", "minLength": 1, "description": "The commit message"}
          },
          "required": ["paths", "message"],
          "additionalProperties": false
        })json"),
        .output_schema = schema_text(kCommitOutput),
        .hints = {.read_only = false,
                  .destructive = false,
                  .idempotent = false,
                  .open_world = true},
        .call = commit,
    };
}

// Parses its own copy of kCommitOutput and extends it, so the schema of commit_tool stays without
// from_commit. The destructive hint is set because force can overwrite changes that no commit
// holds.
Tool restore_tool() {
    Json output = schema_text(kCommitOutput);
    output["properties"]["from_commit"] = {
        {"type", "string"}, {"description", "The full id of the commit the content came from"}};
    // Appends to the list parsed from kCommitOutput, which makes it commit, sync, from_commit.
    output["required"].push_back("from_commit");
    return Tool{
        .name = "restore",
        .title = "Restore a file from a commit",
        .description =
            "Brings a file back as it was at one of your commits, as a new commit \"restore PATH "
            "from COMMIT\", then syncs like any commit. History is never rewritten. Refused when "
            "the file has changes nobody committed, unless force is true.",
        .input_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "path": {"type": "string", "minLength": 1,
                     "description": "The file, relative to the worktree"},
            "commit": {"type": "string", "minLength": 1,
                       "description": "The commit to take it from: an id from `log` (short or full), or a name git takes such as \"HEAD~2\""},
            "force": {"type": "boolean", "default": false,
                      "description": "Overwrite the file's uncommitted changes"}
          },
          "required": ["path", "commit"],
          "additionalProperties": false
        })json"),
        .output_schema = std::move(output),
        .hints = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
        .call = restore,
    };
}

}  // namespace orv::mcp
