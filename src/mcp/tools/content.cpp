// `show` and `diff`: what the served agent's files held at a commit, and what changed between
// commits or since the last one. Read-only.

#include <string>
#include <variant>

#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/report.hpp>
#include <orv/mcp/tools/tools.hpp>
#include <orv/ops/content.hpp>

namespace orv::mcp {
namespace {

// What one result carries of a file or a patch: the client's transport holds a whole message in
// memory (the SDK's stops at 10 MB), and a result carries the text twice (as text and as
// structured content), with JSON's escapes on top.
constexpr std::size_t kMaxContentBytes = 1024 * 1024;

// Gives the first half of a message; the callers add a way out. For 2000000 bytes it reads
// "notes.md at abc1234 is 2000000 bytes, more than the 1048576 a result of this server carries".
std::string too_large(std::string_view what, std::size_t size) {
    return std::string(what) + " is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxContentBytes) + " a result of this server carries";
}

// What cannot be had, in the library's words for what happened and this server's tools for what
// to do next.
ToolResult content_refusal(const ops::ContentError& error, const ServedAgent& agent) {
    if (const auto* failed = std::get_if<tracked::TrackedError>(&error)) {
        return tool_failure(*failed);
    }
    // Relies on the error being one of two kinds: with a third alternative in the variant,
    // std::get would throw here.
    const auto& refused = std::get<ops::ContentRefused>(error);
    const std::string& id = agent.id.text();
    using Why = ops::ContentRefused::Why;
    // Each case returns, mostly with the `what` of the command line's mishap and a hint in terms
    // of this server's tools. A new reason needs a case here to get such a hint.
    switch (refused.why) {
        case Why::OutsideWorktree:
            return tool_failure(cli::outside_worktree(id, refused.path).what +
                                ": paths are relative to the worktree, without \"..\" or .git");
        case Why::UnknownCommit:
            return tool_failure(cli::unknown_commit(id, refused.commit).what +
                                "; `log` lists the commits");
        case Why::NotInHistory:
            return tool_failure(cli::not_in_history(id, refused.commit).what +
                                "; `log` lists the commits");
        case Why::NotAtCommit:
            return tool_failure(cli::not_at_commit(id, refused.path, refused.commit).what +
                                "; `log` with \"path\" lists the commits that changed it");
        case Why::NoWorktree:
            // Takes the whole text of the mishap, where the other cases take only its `what`, and
            // adds no hint about a tool.
            return tool_failure(cli::mishap_text(cli::no_worktree(id)));
        case Why::NoCommits:
            return tool_failure(cli::no_commits(id).what + "; `commit` makes its first");
    }
    // Reached only for a reason without a case above, which then gets the library's general
    // wording.
    return tool_failure(ops::message(error));
}

// Makes the text block of `show`: a text file's content unchanged, and a sentence or a listing for
// what has no text to show. The meaning of file.content depends on the kind; for a link it is the
// target, not the text of the file pointed to.
std::string file_words(const ops::FileAtCommit& file) {
    const std::string where = file.path + " at " + file.commit.short_commit;
    switch (file.kind) {
        case ops::EntryKind::Directory: {
            std::string text;
            for (const ops::DirectoryEntry& entry : file.entries) {
                // The slash marks directories, since the text has no other sign of the kind: a
                // directory drafts and a file notes.md give the lines "drafts/" and "notes.md".
                text += entry.name + (entry.kind == ops::EntryKind::Directory ? "/" : "") + "\n";
            }
            // With no entries the text would be empty and tell the reader nothing, so a sentence
            // takes its place.
            return text.empty() ? where + " is an empty directory\n" : text;
        }
        case ops::EntryKind::Submodule:
            return where + " is a submodule at " + file.content + "\n";
        case ops::EntryKind::Link:
            return where + " is a symbolic link to " + file.content + "\n";
        case ops::EntryKind::File:
        case ops::EntryKind::Executable:
            // Plain and executable files read the same in the text; only the structured "kind"
            // tells them apart.
            break;
    }
    // Comes after the switch, so the binary flag is looked at only for files, not for links,
    // submodules or directories.
    if (file.binary) {
        return where + " is a binary file of " + std::to_string(file.content.size()) +
               " bytes; its bytes are not shown\n";
    }
    return file.content;
}

// The path is checked first, then the library reads the file, then its size is tested, all before
// any of the result is built. The text and the structured content are both made from the same
// FileAtCommit, so they describe one commit.
ToolResult show(const ServedAgent& agent, const Json& arguments) {
    auto path = served_path(agent, text_argument(arguments, "path"));
    if (!path) {
        return path.error();
    }
    auto file = ops::file_at_commit(agent.id.text(), text_argument(arguments, "commit"), *path);
    if (!file) {
        return content_refusal(file.error(), agent);
    }
    // Counts raw bytes, before JSON's escapes are added. A content of exactly 1048576 bytes still
    // passes; one byte more is refused.
    if (file->content.size() > kMaxContentBytes) {
        // The way out is a command for a person, as `show` has no argument for reading a part of a
        // file. For notes.md at abc1234 the command names abc1234:notes.md.
        return tool_failure(
            too_large(*path + " at " + file->commit.short_commit, file->content.size()) +
            "; a person can write it out with `orv show " + agent.id.text() + " " +
            file->commit.short_commit + ":" + *path + " > FILE`");
    }
    Json structured = cli::json_head();
    // The output schema of show_tool does not list "id", which is allowed because that schema does
    // not forbid additional properties.
    structured["id"] = agent.id.text();
    structured["commit"] = file->commit.commit;
    structured["short_commit"] = file->commit.short_commit;
    structured["path"] = file->path;
    structured["kind"] = cli::entry_kind_word(file->kind);
    structured["binary"] = file->binary;
    // The byte count of file->content, so a link gives the length of its target, and a binary file
    // gives its size although "content" is null.
    structured["size"] = file->content.size();
    // Text goes as text; the bytes of a binary file have no JSON form.
    structured["content"] = file->kind == ops::EntryKind::Directory || file->binary
                                ? Json(nullptr)
                                : Json(file->content);
    // Set even when there is nothing to list, because the output schema requires "entries"; it
    // then stays an empty array.
    structured["entries"] = Json::array();
    for (const ops::DirectoryEntry& entry : file->entries) {
        structured["entries"].push_back(
            {{"name", entry.name}, {"kind", cli::entry_kind_word(entry.kind)}});
    }
    return tool_success(file_words(*file), std::move(structured));
}

// One line for each file: 3 lines added and 1 removed in notes.md give "notes.md +3 -1", and a
// file without counts gives "notes.md (binary)". Only `added` is tested before both are read, so
// the two must be set together.
std::string counts_words(const std::vector<ops::FileStat>& files) {
    std::string text;
    for (const ops::FileStat& file : files) {
        text += file.path;
        text += file.added
                    ? " +" + std::to_string(*file.added) + " -" + std::to_string(*file.removed)
                    : " (binary)";
        text += "\n";
    }
    return text;
}

// Missing "from" and "to" are passed on as absent and not refused; which two sides are then
// compared is settled in ops::agent_diff.
ToolResult diff(const ServedAgent& agent, const Json& arguments) {
    ops::DiffRequest request;
    request.from = optional_text_argument(arguments, "from");
    request.to = optional_text_argument(arguments, "to");
    // A missing "patch" counts as true. The "default" in the input schema only informs the client,
    // so it has to be kept equal to this one.
    request.patch = flag_argument(arguments, "patch", true);
    if (const auto paths = arguments.find("paths"); paths != arguments.end()) {
        // One refused path fails the whole diff, so the client does not get a partial answer that
        // looks complete. Without the "paths" member, request.paths keeps its initial value.
        auto checked = served_paths(agent, *paths);
        if (!checked) {
            return checked.error();
        }
        request.paths = std::move(*checked);
    }
    auto difference = ops::agent_diff(agent.id.text(), request);
    if (!difference) {
        return content_refusal(difference.error(), agent);
    }
    const ops::Changes& changes = difference->changes;
    // Only the patch is measured, not the list of files, which is why asking for counts alone is
    // offered as a way out.
    if (changes.patch.size() > kMaxContentBytes) {
        return tool_failure(too_large("the patch", changes.patch.size()) +
                            "; name fewer paths, or ask with \"patch\": false for each file's "
                            "counts alone");
    }
    Json structured = cli::json_head();
    structured["id"] = agent.id.text();
    structured["from"] = cli::commit_ref_json(difference->from);
    // Without a `to` commit the other side was the worktree, which has no id; null says so, and
    // diff_tool lets its schema accept null here.
    structured["to"] = difference->to ? cli::commit_ref_json(*difference->to) : Json(nullptr);
    structured["files"] = cli::files_json(changes.files);
    // Null means that no patch was asked for, which a client can tell from an empty patch, where
    // one was asked for and nothing differed.
    structured["patch"] = request.patch ? Json(changes.patch) : Json(nullptr);
    // The empty case comes first whichever form was asked for, since an empty patch or an empty
    // list of counts would give an empty text.
    std::string text = changes.files.empty() ? "no changes\n"
                       : request.patch       ? changes.patch
                                             : counts_words(changes.files);
    return tool_success(std::move(text), std::move(structured));
}

// The shape of both ends of a diff. diff_tool parses it once for each end, so it can change one
// without touching the other.
constexpr std::string_view kCommitRef = R"json({
  "type": "object",
  "properties": {"commit": {"type": "string"}, "short_commit": {"type": "string"}},
  "required": ["commit", "short_commit"]
})json";

}  // namespace

// The output schema requires eight members, and `show` sets all of them on every success, with
// null or an empty array where there is nothing to give. A word that cli::entry_kind_word returns
// for the file itself has to be in the "kind" enum, while the kind of a directory's entry may be
// any string.
Tool show_tool() {
    return Tool{
        .name = "show",
        .title = "A file at a commit",
        .description =
            "A file as it was at one of your commits, byte for byte (a directory: its entries; a "
            "binary file: its size, not its bytes). Reads only.",
        .input_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "commit": {"type": "string", "minLength": 1,
                       "description": "One of your commits: an id from `log` (short or full), or a name git takes such as \"HEAD\" or \"HEAD~2\""},
            "path": {"type": "string", "minLength": 1,
                     "description": "The file, relative to the worktree"}
          },
          "required": ["commit", "path"],
          "additionalProperties": false
        })json"),
        .output_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "commit": {"type": "string"},
            "short_commit": {"type": "string"},
            "path": {"type": "string"},
            "kind": {"enum": ["file", "executable", "link", "directory", "submodule"]},
            "binary": {"type": "boolean"},
            "size": {"type": "integer"},
            "content": {"type": ["string", "null"],
                        "description": "The file's text (a link's target); null for a directory or a binary file"},
            "entries": {"type": "array",
                        "items": {"type": "object",
                                  "properties": {"name": {"type": "string"},
                                                 "kind": {"type": "string"}},
                                  "required": ["name", "kind"]}}
          },
          "required": ["commit", "short_commit", "path", "kind", "binary", "size", "content",
                       "entries"]
        })json"),
        .hints = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
        .call = show,
    };
}

// The output schema text names "from" and "to" as required but leaves out their shapes, which are
// added from kCommitRef after parsing.
Tool diff_tool() {
    Json output = schema_text(R"json({
      "type": "object",
      "properties": {
        "files": {"type": "array",
                  "items": {"type": "object",
                            "properties": {"path": {"type": "string"},
                                           "added": {"type": ["integer", "null"]},
                                           "removed": {"type": ["integer", "null"]}},
                            "required": ["path", "added", "removed"]}},
        "patch": {"type": ["string", "null"], "description": "A unified diff; null when not asked for"}
      },
      "required": ["from", "to", "files", "patch"]
    })json");
    output["properties"]["from"] = schema_text(kCommitRef);
    output["properties"]["to"] = schema_text(kCommitRef);
    // Two plain strings in braces become a JSON array, so this reads "type": ["object", "null"].
    // The "required" list of kCommitRef still holds whenever "to" is an object.
    output["properties"]["to"]["type"] = {"object", "null"};
    // The input schema requires nothing, so a call with empty arguments is valid and asks for the
    // patch of the worktree against the last commit.
    return Tool{
        .name = "diff",
        .title = "What changed",
        .description =
            "What changed in your files: with no commit, the worktree against your last commit "
            "(files never committed are not compared); with from, the worktree against that "
            "commit; with from and to, one commit against the other. A unified diff, and each "
            "file's added and removed lines. Reads only.",
        .input_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "from": {"type": "string", "minLength": 1,
                     "description": "The commit to compare from (default: HEAD, your last commit)"},
            "to": {"type": "string", "minLength": 1,
                   "description": "The commit to compare to (default: the worktree as it is now)"},
            "paths": {"type": "array", "items": {"type": "string", "minLength": 1},
                      "description": "Only these files, relative to the worktree"},
            "patch": {"type": "boolean", "default": true,
                      "description": "The patch as well as each file's counts"}
          },
          "additionalProperties": false
        })json"),
        .output_schema = std::move(output),
        .hints = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
        .call = diff,
    };
}

}  // namespace orv::mcp
