/*
 * Turns the sync on or off, says how it stands, and runs it on demand. For the state, enable and
 * disable, one function does the work and returns a small struct or a Failure, which a text
 * renderer or the shared settings_json then presents. sync_now works in another way: it syncs the
 * agents in turn, reports each as it finishes unless JSON is wanted, and keeps the outcomes in a
 * vector, from which the closing report, the JSON and the exit status are made.
 */
#include <orv/cli/commands/sync.hpp>

#include <algorithm>
#include <memory>

#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/replay_words.hpp>
#include <orv/cli/status_view.hpp>
#include <orv/cli/usage.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// enable

struct Enabled {
    // What the change itself reported: the URL now in use and the origin it replaced, if there was
    // one.
    ops::SyncEnabled enabled;
    // Loaded again after the change, so that the answer shows what is stored now.
    owlery::SyncSettings settings;
    Clock clock;
};

// Without a URL, the one stored (by the enable before a disable) is turned back on.
std::expected<Enabled, Failure> enable(const std::optional<std::string>& url,
                                       const CLI::App& command, const CommandLine& line) {
    std::string remote;
    if (url) {
        remote = *url;
    } else if (auto stored = stored_settings().remote_url) {
        remote = *stored;
    } else {
        // A usage failure, since only the caller can supply what is missing: no URL was given and
        // none is stored.
        return std::unexpected(usage_failure(mishap_text(usage_no_stored_remote()), command, line));
    }
    // The check below needs the URL in the form it will be stored in, where a relative path has
    // become absolute. With the error_code overload an unreadable current directory does not
    // throw; the URL is then checked as typed. enable_sync itself still receives `remote`.
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    const std::string as_stored = ec ? remote : ops::remote_url_as_stored(remote, here);
    // Must come before enable_sync: a mistyped local path is refused while the settings and origin
    // are still as they were.
    if (auto missing = ops::missing_local_repository(as_stored)) {
        return std::unexpected(
            Failure{mishap_text(no_repository_at(url_for_display(*missing))), "no-repository"});
    }
    auto enabled = ops::enable_sync(remote);
    if (!enabled) {
        return std::unexpected(failure_of(enabled.error()));
    }
    return Enabled{std::move(*enabled), owlery::load_sync_settings(), local_clock()};
}

// Under -q a successful enable prints nothing except the warning about a password.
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
        // The suggested command takes its URL through url_for_display, as the lines above do;
        // putting in the raw remote_url would print the password on the screen.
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
        return std::unexpected(Failure{disabled.error().message(), "io"});
    }
    return Disabled{owlery::load_sync_settings(), local_clock()};
}

// The answer shared by the state, enable and disable. `pushed_yet` tells describe_sync whether a
// branch is known to have reached the remote; enable and disable pass false, as they do not look.
ordered_json settings_json(const owlery::SyncSettings& settings, const Clock& clock,
                           bool pushed_yet) {
    ordered_json json = json_head();
    json["sync"] = sync_record_json(settings, describe_sync(settings, clock, pushed_yet),
                                    settings_unreadable());
    return json;
}

// state: `orv sync` alone

struct SyncState {
    owlery::SyncSettings settings;
    // True only when state() looked at the agents and found a pushed branch. False can also mean
    // that it did not look.
    bool pushed_yet = false;
    Clock clock;
};

// Reads only, as `orv status` does: a home that is not there stays not there.
std::expected<SyncState, Failure> state() {
    SyncState result{stored_settings(), false, local_clock()};
    // The agents are read only when the answer can matter: the home exists, the sync is on, and no
    // failure is recorded. In the other cases their state is not needed, and a failure to read
    // them cannot spoil the answer.
    if (home_exists() && result.settings.state == owlery::SyncState::Enabled &&
        result.settings.consecutive_failures == 0 && !result.settings.last_failure_reason) {
        // "last push ok" only once a branch has reached the remote.
        auto agents = ops::all_agent_status(ops::StatusDepth::Refs);
        if (!agents) {
            return std::unexpected(failure_of(agents.error()));
        }
        result.pushed_yet = any_pushed(*agents);
    }
    return result;
}

Report state_text(const SyncState& state) {
    Report report;
    report.line("sync " + describe_sync(state.settings, state.clock, state.pushed_yet));
    return report;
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
    // The checks run in a fixed order, the sync first, then the names, then git, and all of them
    // come before the first agent is synced.
    const owlery::SyncSettings settings = stored_settings();
    // The two codes let a script tell a sync that stopped after failures from one that is not
    // turned on; any state besides Enabled and Failing counts as sync-off.
    if (settings.state != owlery::SyncState::Enabled) {
        return std::unexpected(
            Failure{"nothing synced: sync is " + describe_sync(settings, local_clock(), false),
                    settings.state == owlery::SyncState::Failing ? "sync-stopped" : "sync-off"});
    }
    // The whole list is checked before any work starts: one mistyped ID among three means that
    // none of the three is synced.
    for (const std::string& id : named) {
        if (auto refused = refuse_unknown_agent(id)) {
            return std::unexpected(*refused);
        }
    }
    if (!git_can_start()) {
        return std::unexpected(Failure{git_missing_words(), "git-unavailable"});
    }
    // Returned as typed, in that order and with repeats, so an ID given twice is synced twice.
    if (!named.empty()) {
        return named;
    }
    // May stay empty when there are no agents. That is no failure; sync_now_closing_text then says
    // that there was nothing to do.
    std::vector<std::string> ids;
    for (const ops::KnownAgent& known : existing_agents()) {
        ids.push_back(known.id);
    }
    return ids;
}

// A failing agent does not stop the loop. It is kept with the others, and the exit status is
// settled from all of them at the end.
int sync_now(const std::vector<std::string>& named, const Options& options) {
    auto ids = agents_to_sync(named);
    if (!ids) {
        return print(failed(ids.error(), options));
    }
    std::vector<AgentSync> syncs;
    StatusLine line(options.quiet || options.json);
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const std::string& id = (*ids)[i];
        // With three agents the second one shows " (2/3)"; a single agent gets no count.
        const std::string count =
            ids->size() > 1 ? " (" + std::to_string(i + 1) + "/" + std::to_string(ids->size()) + ")"
                            : "";
        auto outcome = ops::sync_agent_now(id, progress_on(line, id, count));
        line.clear();
        // The remote as stored now names the failure in the words `orv status` will use.
        const bool failed_run = outcome && outcome->error;
        // failed_run is worked out beforehand because the values in braces are evaluated from left
        // to right: by the time the settings are chosen, `outcome` may already have been moved
        // from. A sync that did not fail gets default settings, which agent_sync_text does not
        // read for it.
        syncs.push_back(
            {id, std::move(outcome), failed_run ? stored_settings() : owlery::SyncSettings{}});
        // Text is printed agent by agent, so a long run shows its progress, and print's return
        // value is dropped because the closing report carries the status. JSON has to be one
        // document and waits for the end.
        if (!options.json) {
            print(agent_sync_text(syncs.back(), options));
        }
    }
    if (options.json) {
        // Read after the last agent, so the record includes what these runs left in it.
        const owlery::SyncSettings after = stored_settings();
        return print(sync_now_json(syncs, &after));
    }
    return print(sync_now_closing_text(syncs, options));
}

}  // namespace

// An outcome without an error is not enough: a run that found the sync off also ends without one,
// yet has pushed nothing.
bool pushed(const AgentSync& sync) {
    return sync.outcome && !sync.outcome->error && sync.outcome->run != sync::SyncRun::Off;
}

// Gives up to two messages for an agent: what became of its replay, if one was decided on, and
// then whether its branch was pushed.
Report agent_sync_text(const AgentSync& sync, const Options& options) {
    Report report;
    const std::optional<sync::ReplayDecision> decision =
        sync.outcome ? sync.outcome->decision : std::nullopt;
    // A replay that was not carried out ends the report here, so no second line about the push
    // follows it.
    if (decision && !decision->replayed()) {
        report.fail(replay_sentence(sync.agent, *decision));
        return report;
    }
    // Under -q the sentence appears only if someone should look at the result, and then as a note
    // with the "orv: " prefix instead of an ordinary line.
    if (decision && (!options.quiet || needs_a_look(*decision))) {
        const std::string sentence = replay_sentence(sync.agent, *decision);
        if (options.quiet) {
            report.note("orv: " + sentence + "\n");
        } else {
            report.line(sentence);
        }
    }
    // The order matters: this first test guards the later ones, which dereference the outcome.
    if (!sync.outcome) {
        report.fail(sync.agent + ": " + tracked::message(sync.outcome.error()));
    } else if (sync.outcome->error) {
        report.fail(sync.agent + ": not synced: " +
                    sync_failure_words(*sync.outcome->error, sync.settings, options));
    } else if (sync.outcome->run == sync::SyncRun::Off) {
        // Possible even though agents_to_sync found the sync on, for instance when `orv sync
        // disable` ran elsewhere in the meantime.
        report.fail(sync.agent + ": not synced: sync was turned off");
    } else if (!options.quiet) {
        report.line(sync.agent + ": pushed");
    }
    return report;
}

// One agent that was not pushed makes the whole run kFailed. An empty list gives kDone, because
// all_of holds for an empty range.
int sync_now_status(const std::vector<AgentSync>& syncs) {
    return std::all_of(syncs.begin(), syncs.end(), pushed) ? kDone : kFailed;
}

// The agents' own lines are already out by now, so this adds only what concerns the run as a
// whole. The code is set under -q as well.
Report sync_now_closing_text(const std::vector<AgentSync>& syncs, const Options& options) {
    Report report;
    if (syncs.empty() && !options.quiet) {
        report.line("no agents to sync");
    }
    report.code = sync_now_status(syncs);
    return report;
}

// `after` may be null, and the answer then has no "sync" key; the agents and the exit status do
// not depend on it.
Report sync_now_json(const std::vector<AgentSync>& syncs, const owlery::SyncSettings* after) {
    ordered_json json = json_head();
    if (after != nullptr) {
        json["sync"] = sync_record_json(*after, describe_sync(*after, local_clock(), true),
                                        settings_unreadable());
    }
    json["agents"] = ordered_json::array();
    for (const AgentSync& sync : syncs) {
        // "agent": the name schema 1 began with; "id" as everywhere else.
        ordered_json result = {
            {"id", sync.agent},
            {"agent", sync.agent},
            {"outcome", outcome_word(ops::SyncAfterCommit::Pushed)},
            {"reason", nullptr},
            {"replay", replay_json(sync.outcome ? sync.outcome->decision : std::nullopt)}};
        // The entry starts out as pushed with a null reason, and these branches overwrite only
        // what differs; Off changes the outcome and leaves the reason null. A replay that was not
        // carried out has no branch here, since the "replay" key already tells of it.
        if (!sync.outcome) {
            result["outcome"] = outcome_word(ops::SyncAfterCommit::Failed);
            // Error texts can quote the remote's URL, so both reasons pass through without_secrets
            // before they enter the JSON.
            result["reason"] = without_secrets(tracked::message(sync.outcome.error()));
        } else if (sync.outcome->error) {
            result["outcome"] = outcome_word(ops::SyncAfterCommit::Failed);
            result["reason"] = without_secrets(recorded_reason(*sync.outcome->error));
        } else if (sync.outcome->run == sync::SyncRun::Off) {
            result["outcome"] = outcome_word(ops::SyncAfterCommit::Off);
        }
        json["agents"].push_back(std::move(result));
    }
    return json_report(json, sync_now_status(syncs));
}

void setup_sync(CLI::App& parent, CommandLine& line) {
    CLI::App* sync = add_command(
        parent, line, "sync", "The sync's state; turn it on or off, or run it",
        "Alone, says how the sync stands, as `orv status` does.\n\nExample:\n  orv sync\n  orv "
        "sync enable git@example.com:me/notes.git\n  orv sync now\n  orv sync disable");
    // Zero is allowed because `orv sync` alone is a command too, answered by the callback below.
    sync->require_subcommand(0, 1);
    add_json_flag(*sync, line);
    run_with(*sync, line, [&options = line.options] {
        auto stands = state();
        if (!stands) {
            return print(failed(stands.error(), options));
        }
        if (options.json) {
            return print(json_report(
                settings_json(stands->settings, stands->clock, stands->pushed_yet), kDone));
        }
        return print(state_text(*stands));
    });

    // An optional and not a bare string, so that a URL left out (use the stored one) differs from
    // one given as empty, which is refused below.
    auto url = std::make_shared<std::optional<std::string>>();
    CLI::App* enable_command = add_command(
        *sync, line, "enable", "Push every agent's branch to URL after each commit",
        "Clears the failure record (a stopped or backing-off sync starts afresh) and moves an "
        "existing origin to URL; without URL, the one stored before turns back on. A local path "
        "is stored as an absolute path, as `git clone` does, and must hold a repository already. "
        "Use a credential helper rather than a password in the URL: the sync never asks for "
        "one.\n\nExample:\n  orv sync enable git@example.com:me/notes.git\n  orv sync enable "
        "../backup/notes.git\n  orv sync enable");
    enable_command->add_option(
        "URL", *url,
        line.help.column("The remote repository, as git takes it (default: the one stored)"));
    add_json_flag(*enable_command, line);
    run_with(*enable_command, line, [url, enable_command, &line] {
        const Options& options = line.options;
        // Happens with `orv sync enable "$URL"` when the variable is unset. Without this test
        // enable() would take the empty string for a URL instead of falling back on the stored
        // one.
        if (*url && url->value().empty()) {
            return print(failed(usage_failure("URL is empty", *enable_command, line), options));
        }
        auto enabled = enable(*url, *enable_command, line);
        if (!enabled) {
            return print(failed(enabled.error(), options));
        }
        if (options.json) {
            // Starts from the same record the other commands give and adds two keys that only
            // enable has.
            ordered_json json = settings_json(enabled->settings, enabled->clock, false);
            json["previous_origin"] =
                enabled->enabled.previous_origin
                    ? ordered_json(url_for_display(*enabled->enabled.previous_origin))
                    : ordered_json(nullptr);
            // The JSON counterpart of the warning in enabled_text, as a flag that a program can
            // test.
            json["url_holds_password"] = url_has_password(enabled->enabled.remote_url);
            return print(json_report(json, kDone));
        }
        return print(enabled_text(*enabled, options));
    });

    CLI::App* disable_command = add_command(*sync, line, "disable", "Stop syncing; the URL is kept",
                                            "The state becomes \"declined\"; `orv sync enable` "
                                            "turns it back on.\n\nExample:\n  orv sync disable");
    add_json_flag(*disable_command, line);
    run_with(*disable_command, line, [&options = line.options] {
        auto disabled = disable();
        if (!disabled) {
            return print(failed(disabled.error(), options));
        }
        if (options.json) {
            return print(
                json_report(settings_json(disabled->settings, disabled->clock, false), kDone));
        }
        return print(disabled_text(*disabled, options));
    });

    // Left empty when no ID is given, which agents_to_sync reads as every agent.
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
    // Returns sync_now's code directly: unlike the callbacks above it has no single result to
    // render, since sync_now prints while it works.
    run_with(*now, line, [agents, &options = line.options] { return sync_now(*agents, options); });
}

}  // namespace orv::cli
