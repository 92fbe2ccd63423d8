// `sync_status` and `sync_now`: how the served agent's branch stands against the remote, and a
// sync run at once.

#include <string>

#include <orv/cli/commands.hpp>
#include <orv/cli/report.hpp>
#include <orv/cli/status_view.hpp>
#include <orv/cli/words.hpp>
#include <orv/mcp/tools/tools.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>

namespace orv::mcp {
namespace {

// Shared by both tools here, which is why their handlers leave the arguments parameter unnamed.
constexpr std::string_view kNoArguments =
    R"json({"type": "object", "additionalProperties": false})json";

// What `orv status ID` shows, and its --json object: the sync, and this agent only.
ToolResult sync_status(const ServedAgent& agent, const Json&) {
    // The same clock and the same view feed both the JSON and the text below, so the two
    // renderings describe one state.
    const cli::Clock clock = cli::local_clock();
    cli::StatusView view;
    view.home = owlery::home_location();
    view.home_exists = cli::home_exists();
    view.detailed = true;
    view.sync = cli::stored_settings();
    view.sync_unreadable = cli::settings_unreadable();
    auto status = ops::agent_status(agent.id.text());
    if (!status) {
        // Without the agent's status the whole call fails, even though the sync settings have been
        // read by then.
        return tool_failure(status.error());
    }
    // The view gets exactly one agent, which is what makes at(0) below the served one.
    view.agents.push_back(std::move(*status));
    // The JSON is built in the command line's shape, with an array of agents, and then cut down:
    // "sync" is copied whole and the single array element becomes the "agent" object.
    const Json status_json = cli::status_json(view, clock);
    Json structured = cli::json_head();
    structured["sync"] = status_json.at("sync");
    structured["agent"] = status_json.at("agents").at(0);
    return tool_success(cli::status_text(view, clock), std::move(structured));
}

// Failures as `orv sync now ID` words them; a sync that did not push is a failure of the call.
ToolResult sync_now(const ServedAgent& agent, const Json&) {
    const std::string& id = agent.id.text();
    const owlery::SyncSettings settings = cli::stored_settings();
    // Any state but Enabled stops here, before a sync is attempted, and the message describes the
    // state that was found.
    if (settings.state != owlery::SyncState::Enabled) {
        return tool_failure("nothing synced: sync is " +
                            cli::describe_sync(settings, cli::local_clock(), false));
    }
    auto outcome = ops::sync_agent_now(id);
    if (!outcome) {
        return tool_failure(outcome.error());
    }
    // Here the call worked but the sync it ran did not. The settings are read again for the
    // wording, since the copy taken above dates from before the run.
    if (outcome->error) {
        return tool_failure("not synced: " +
                            cli::sync_failure_words(*outcome->error, cli::stored_settings(), {}));
    }
    // Sync was enabled at the check above but can be turned off before the run gets to it. Such a
    // run carries no error, so without this test it would be reported as a push.
    if (outcome->run == sync::SyncRun::Off) {
        return tool_failure("not synced: sync was turned off");
    }
    // Read after the run, so the remote named is the one stored now. Both the text and the JSON
    // use the display form of the URL, not the stored one, and a missing URL is treated as an
    // empty string.
    const owlery::SyncSettings after = cli::stored_settings();
    const std::string remote = cli::url_for_display(after.remote_url.value_or(""));
    Json structured = cli::json_head();
    structured["agent"] = id;
    // The one value the output schema allows, since every other outcome has already returned as a
    // failure.
    structured["outcome"] = "pushed";
    structured["remote_url"] = remote;
    return tool_success("pushed " + id + "'s branch to " + remote + "\n", std::move(structured));
}

}  // namespace

// The keys required under "sync" and "agent" are made by cli::status_json and copied by the
// handler unchanged, so renaming one there breaks this schema. Several may be null but must still
// be present.
Tool sync_status_tool() {
    return Tool{
        .name = "sync_status",
        .title = "Sync status",
        .description =
            "Whether sync is on and to which remote, how the last syncs went (failures, the "
            "back-off, when the next try comes), and how your branch stands against the "
            "remote's copy: commits not pushed yet (ahead), and your uncommitted and untracked "
            "files. Reads only.",
        .input_schema = schema_text(kNoArguments),
        .output_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "sync": {
              "type": "object",
              "properties": {
                "state": {"enum": ["unset", "enabled", "declined", "remind-later", "failing"]},
                "remote_url": {"type": ["string", "null"]},
                "consecutive_failures": {"type": "integer"},
                "last_failure_ts": {"type": ["string", "null"]},
                "last_failure_reason": {"type": ["string", "null"]},
                "next_retry_after_ts": {"type": ["string", "null"]},
                "summary": {"type": "string", "description": "The sync in a sentence or two"}
              },
              "required": ["state", "remote_url", "consecutive_failures", "last_failure_ts",
                           "last_failure_reason", "next_retry_after_ts", "summary"]
            },
            "agent": {
              "type": "object",
              "properties": {
                "worktree": {"type": "string"},
                "last_commit": {"type": ["object", "null"]},
                "uncommitted": {"type": ["integer", "null"]},
                "untracked": {"type": ["integer", "null"]},
                "remote": {"type": ["object", "null"],
                           "description": "{branch, ahead, behind} against the remote's copy; null before the first push"}
              },
              "required": ["worktree", "last_commit", "uncommitted", "untracked", "remote"]
            }
          },
          "required": ["sync", "agent"]
        })json"),
        .hints = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
        .call = sync_status,
    };
}

// The hints differ from sync_status in two places: this tool changes something, so it is not
// read-only, and it reaches a remote, so it is open-world. The output schema covers success only;
// a sync that did not push is returned through tool_failure with its reason as text.
Tool sync_now_tool() {
    return Tool{
        .name = "sync_now",
        .title = "Sync now",
        .description =
            "Brings your branch to the remote now, without waiting for the next commit or for "
            "the back-off that follows a failure. A failure says why, in words a person can act "
            "on; it is recorded as every sync's outcome is.",
        .input_schema = schema_text(kNoArguments),
        .output_schema = schema_text(R"json({
          "type": "object",
          "properties": {
            "outcome": {"enum": ["pushed"]},
            "remote_url": {"type": "string"}
          },
          "required": ["outcome", "remote_url"]
        })json"),
        .hints = {.read_only = false, .destructive = false, .idempotent = true, .open_world = true},
        .call = sync_now,
    };
}

}  // namespace orv::mcp
