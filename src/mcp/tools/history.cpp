// `log`: the served agent's commits, newest first.

#include <cstddef>
#include <string>

#include <orv/cli/report.hpp>
#include <orv/mcp/tools/tools.hpp>
#include <orv/ops/history.hpp>

namespace orv::mcp {
namespace {

// A model reads every line it is given: the newest commits unless it asks for more.
constexpr std::size_t kDefaultCommits = 50;

// Two spaces separate the fields, and the project part is left out when the entry has none. A
// short id ab12cd3, time T, subject "Fix typo" and project "web" give "ab12cd3  T  Fix typo  (in
// web)". The newline is included, so the caller can join lines as they are.
std::string commit_line(const ops::HistoryEntry& entry) {
    std::string line = entry.short_commit + "  " + entry.time + "  " + entry.subject;
    if (entry.project) {
        line += "  (in " + *entry.project + ")";
    }
    return line + "\n";
}

// Checks the optional path, asks ops for the history, then builds the text and the JSON side by
// side from the same entries. A bad path or a failed lookup ends the call before either is
// started.
ToolResult log(const ServedAgent& agent, const Json& arguments) {
    std::optional<std::string> path;
    if (auto given = optional_text_argument(arguments, "path")) {
        auto checked = served_path(agent, *given);
        if (!checked) {
            // The error is already a finished tool failure from served_path, so it goes back
            // unchanged.
            return checked.error();
        }
        path = std::move(*checked);
    }
    // The default applies only when the key is absent: {} gives 50, while an explicit 0 is passed
    // on as 0, which the schema describes as all commits. A null here would throw, unlike a null
    // path, which counts as absent.
    const std::size_t max_count = arguments.value("max_count", kDefaultCommits);
    auto commits = ops::agent_history(agent.id.text(), path, max_count);
    if (!commits) {
        return tool_failure(commits.error());
    }
    Json structured = cli::json_head();
    structured["agent"] = agent.id.text();
    // Holds the checked path, not the text the caller sent. Without a path the key stays, as null,
    // because the output schema requires it.
    structured["path"] = path ? Json(*path) : Json(nullptr);
    structured["commits"] = Json::array();
    std::string text;
    for (const ops::HistoryEntry& entry : *commits) {
        text += commit_line(entry);
        structured["commits"].push_back(
            {{"commit", entry.commit},
             {"short_commit", entry.short_commit},
             {"time", entry.time},
             {"subject", entry.subject},
             {"project", entry.project ? Json(*entry.project) : Json(nullptr)}});
    }
    // An empty history is a success with an empty "commits" array. The text would otherwise be
    // blank, so it says which case applies: no commits at all, or none that touched the path.
    if (commits->empty()) {
        text = path ? "no commit changed " + *path + "\n" : "no commits yet\n";
    }
    return tool_success(std::move(text), std::move(structured));
}

}  // namespace

// The schema's "default": 50 is written by hand and must change together with kDefaultCommits,
// which is the value the handler really applies.
Tool log_tool() {
    return Tool{
        .name = "log",
        .title = "Commit history",
        .description =
            "Your commits, newest first: id, time (UTC), the message's first line and the "
            "project each was made in. With path, only the commits that changed that file.",
        .input_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "path": {"type": "string", "minLength": 1,
                     "description": "Only commits that changed this file (relative to the worktree)"},
            "max_count": {"type": "integer", "minimum": 0, "default": 50,
                          "description": "At most this many commits; 0 for all of them"}
          },
          "additionalProperties": false
        })json"),
        .output_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "path": {"type": ["string", "null"]},
            "commits": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "commit": {"type": "string", "description": "The full id"},
                  "short_commit": {"type": "string"},
                  "time": {"type": "string", "description": "Committer time, RFC 3339 in UTC"},
                  "subject": {"type": "string"},
                  "project": {"type": ["string", "null"],
                              "description": "The project (git repository) the commit was made in"}
                },
                "required": ["commit", "short_commit", "time", "subject", "project"]
              }
            }
          },
          "required": ["path", "commits"]
        })json"),
        .hints = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
        .call = log,
    };
}

}  // namespace orv::mcp
