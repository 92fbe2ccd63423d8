#include "cli/commands/sync.hpp"

#include <algorithm>
#include <memory>

#include "cli/replay_words.hpp"
#include "common/tracked/errors.hpp"

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// enable

struct Enabled {
    ops::SyncEnabled enabled;
};

std::expected<Enabled, Failure> enable(const std::string& url) {
    auto enabled = ops::enable_sync(url);
    if (!enabled) {
        return std::unexpected(Failure{tracked::message(enabled.error())});
    }
    return Enabled{std::move(*enabled)};
}

Report enabled_text(const Enabled& result, const Options& options) {
    const ops::SyncEnabled& enabled = result.enabled;
    Report report;
    if (!options.quiet) {
        report.line("sync on, to " + url_for_display(enabled.remote_url));
        if (enabled.previous_origin) {
            report.line("origin moved from " + url_for_display(*enabled.previous_origin));
        }
    }
    // Said under -q too: the password now sits in two files in the clear.
    if (url_has_password(enabled.remote_url)) {
        report.note(
            "orv: warning: the URL holds a password, which is now stored as typed in "
            "settings.json and in the repository's configuration. A credential helper keeps it "
            "out of both: store it there (`git help credential`), then run `orv sync enable " +
            url_for_display(enabled.remote_url) + "`.\n");
    }
    return report;
}

// disable

struct Disabled {
    owlery::SyncSettings settings;
    Clock clock;
};

std::expected<Disabled, Failure> disable() {
    if (auto disabled = ops::disable_sync(); !disabled) {
        return std::unexpected(Failure{disabled.error().message()});
    }
    return Disabled{owlery::load_sync_settings(), local_clock()};
}

Report disabled_text(const Disabled& result, const Options& options) {
    Report report;
    if (!options.quiet) {
        report.line("sync " + describe_sync(result.settings, result.clock, false));
    }
    return report;
}

// now

// The agents to sync: those named (each must exist), else every agent.
std::expected<std::vector<std::string>, Failure> agents_to_sync(
    const std::vector<std::string>& named) {
    const owlery::SyncSettings settings = stored_settings();
    if (settings.state != owlery::SyncState::Enabled) {
        return std::unexpected(
            Failure{"nothing synced: sync is " + describe_sync(settings, local_clock(), false)});
    }
    for (const std::string& id : named) {
        if (const std::string unknown = unknown_agent(id); !unknown.empty()) {
            return std::unexpected(Failure{unknown});
        }
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words()});
    }
    if (!named.empty()) {
        return named;
    }
    std::vector<std::string> ids;
    for (const ops::KnownAgent& known : existing_agents()) {
        ids.push_back(known.id);
    }
    return ids;
}

int sync_now(const std::vector<std::string>& named, const Options& options) {
    auto ids = agents_to_sync(named);
    if (!ids) {
        return print(failed(ids.error()));
    }
    std::vector<AgentSync> syncs;
    StatusLine line(options.quiet || options.json);
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const std::string& id = (*ids)[i];
        const std::string count =
            ids->size() > 1 ? " (" + std::to_string(i + 1) + "/" + std::to_string(ids->size()) + ")"
                            : "";
        auto outcome = ops::sync_agent_now(id, progress_on(line, id, count));
        line.clear();
        // The remote as stored now names the failure in the words `orv status` will use.
        const bool failed_run = outcome && outcome->error;
        syncs.push_back(
            {id, std::move(outcome), failed_run ? stored_settings() : owlery::SyncSettings{}});
        if (!options.json) {
            print(agent_sync_text(syncs.back(), options));
        }
    }
    return print(options.json ? sync_now_json(syncs) : sync_now_closing_text(syncs, options));
}

}  // namespace

bool pushed(const AgentSync& sync) {
    return sync.outcome && !sync.outcome->error && sync.outcome->run != sync::SyncRun::Off;
}

Report agent_sync_text(const AgentSync& sync, const Options& options) {
    Report report;
    const std::optional<sync::ReplayDecision> decision =
        sync.outcome ? sync.outcome->decision : std::nullopt;
    if (decision && !decision->replayed()) {
        report.fail(replay_sentence(sync.agent, *decision));
        return report;
    }
    if (decision && (!options.quiet || needs_a_look(*decision))) {
        const std::string sentence = replay_sentence(sync.agent, *decision);
        if (options.quiet) {
            report.note("orv: " + sentence + "\n");
        } else {
            report.line(sentence);
        }
    }
    if (!sync.outcome) {
        report.fail(sync.agent + ": " + tracked::message(sync.outcome.error()));
    } else if (sync.outcome->error) {
        report.fail(sync.agent + ": not synced: " +
                    sync_failure_words(*sync.outcome->error, sync.settings, options));
    } else if (sync.outcome->run == sync::SyncRun::Off) {
        report.fail(sync.agent + ": not synced: sync was turned off");
    } else if (!options.quiet) {
        report.line(sync.agent + ": pushed");
    }
    return report;
}

int sync_now_status(const std::vector<AgentSync>& syncs) {
    return std::all_of(syncs.begin(), syncs.end(), pushed) ? kDone : kFailed;
}

Report sync_now_closing_text(const std::vector<AgentSync>& syncs, const Options& options) {
    Report report;
    if (syncs.empty() && !options.quiet) {
        report.line("no agents to sync");
    }
    report.code = sync_now_status(syncs);
    return report;
}

Report sync_now_json(const std::vector<AgentSync>& syncs) {
    ordered_json json = json_head();
    json["agents"] = ordered_json::array();
    for (const AgentSync& sync : syncs) {
        ordered_json result = {
            {"agent", sync.agent},
            {"outcome", "pushed"},
            {"reason", nullptr},
            {"replay", replay_json(sync.outcome ? sync.outcome->decision : std::nullopt)}};
        if (!sync.outcome) {
            result["outcome"] = "failed";
            result["reason"] = without_secrets(tracked::message(sync.outcome.error()));
        } else if (sync.outcome->error) {
            result["outcome"] = "failed";
            result["reason"] = without_secrets(recorded_reason(*sync.outcome->error));
        } else if (sync.outcome->run == sync::SyncRun::Off) {
            result["outcome"] = "off";
        }
        json["agents"].push_back(std::move(result));
    }
    return json_report(json, sync_now_status(syncs));
}

void setup_sync(CLI::App& parent, CommandLine& line) {
    CLI::App* sync =
        add_command(parent, line, "sync", "Turn the sync to a remote on or off, or run it",
                    "Example:\n  orv sync enable git@example.com:me/notes.git\n  orv "
                    "sync now\n  orv sync disable");
    sync->require_subcommand(1);

    auto url = std::make_shared<std::string>();
    CLI::App* enable_command = add_command(
        *sync, line, "enable", "Push every agent's branch to URL after each commit",
        "Clears the failure record (a stopped or backing-off sync starts afresh) and moves an "
        "existing origin to URL. A local path is stored as an absolute path, as `git clone` "
        "does. Use a credential helper rather than a password in the URL: the sync never asks "
        "for one.\n\nExample:\n  orv sync enable git@example.com:me/notes.git\n  orv sync enable "
        "../backup/notes.git");
    enable_command
        ->add_option("URL", *url, line.help.column("The remote repository, as git takes it"))
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) { return text.empty() ? std::string("URL is empty") : ""; }, "",
            "non-empty"));
    run_with(*enable_command, line, [url, &options = line.options] {
        auto enabled = enable(*url);
        return print(enabled ? enabled_text(*enabled, options) : failed(enabled.error()));
    });

    CLI::App* disable_command = add_command(*sync, line, "disable", "Stop syncing; the URL is kept",
                                            "The state becomes \"declined\"; `orv sync enable` "
                                            "turns it back on.\n\nExample:\n  orv sync disable");
    run_with(*disable_command, line, [&options = line.options] {
        auto disabled = disable();
        return print(disabled ? disabled_text(*disabled, options) : failed(disabled.error()));
    });

    auto agents = std::make_shared<std::vector<std::string>>();
    CLI::App* now = add_command(
        *sync, line, "now", "Sync now, without waiting for the next commit",
        "Runs even inside the back-off window that follows a failure; the outcome is recorded "
        "like any other. Exits 1 when an agent could not be synced.\n\nExample:\n  orv sync now\n "
        " orv sync now quill");
    complete_as(now->add_option("ID", *agents,
                                line.help.column("Only these agents (default: every agent)")),
                ValueKind::AgentId, line);
    add_json_flag(*now, line);
    run_with(*now, line, [agents, &options = line.options] { return sync_now(*agents, options); });
}

}  // namespace orv::cli
