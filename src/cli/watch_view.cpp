/*
 * Turns one watch event into output, either as words for a person or as a JSON object for scripts.
 * Both renderers walk the same chain of alternatives with std::get_if, so a new kind of event
 * needs a branch in each; without one it yields an empty report or only the JSON head. What became
 * of an agent in a sync is decided in one helper that both use. The texts differ in time: people
 * get their local clock, scripts get UTC. Failure text goes through without_secrets or
 * explain_reason on its way out, because git's words can contain a URL with a password.
 */
#include <orv/cli/watch_view.hpp>

#include <variant>

#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/sync/bookkeeping.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// The instant compared is the clock's own now, so clock_words finds the same local day and gives
// the time without a date: "14:05 ".
std::string now_words(const Clock& clock) {
    return clock_words(git::format_rfc3339(clock.now), clock) + " ";
}

// The order of the tests decides: a deferred agent counts as deferred even if an error is also
// set, and a set-aside one is not called failed. These words are the JSON "outcome" values, and
// watch_event_text compares against "pushed", so changing one affects both.
std::string agent_outcome(const sync::SyncReport& report) {
    if (report.deferred) {
        return "deferred";
    }
    if (report.set_aside) {
        return "set-aside";
    }
    return report.error ? "failed" : "pushed";
}

// The watch retries by itself: when, as the home's record says.
std::string watch_retry_words(const owlery::SyncSettings& settings, const Clock& clock) {
    // A time that is missing, unreadable or not later than now falls through to the sentence about
    // the next change.
    if (settings.next_retry_after_ts) {
        const auto retry = git::parse_rfc3339(*settings.next_retry_after_ts);
        if (retry && *retry > clock.now) {
            return "The watch tries again after " +
                   clock_words(*settings.next_retry_after_ts, clock) + ".";
        }
    }
    return "The watch tries again with the next change.";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

Report watch_event_text(const watch::WatchEvent& event, const owlery::SyncSettings& settings,
                        const Clock& clock) {
    Report report;
    const std::string at = now_words(clock);
    // With 3 agents this reads "watching 3 agents; Ctrl-C stops", or "watching every agent (3 now,
    // new ones as they come); Ctrl-C stops".
    if (const auto* started = std::get_if<watch::Started>(&event)) {
        report.line(at + "watching " +
                    (started->every_agent ? "every agent (" + std::to_string(started->agents) +
                                                " now, new ones as they come)"
                                          : std::to_string(started->agents) + " agents") +
                    "; Ctrl-C stops");
    } else if (const auto* committed = std::get_if<watch::Committed>(&event)) {
        report.line(at + committed->agent + ": committed " + committed->commit.substr(0, 7) + ": " +
                    committed->message);
    } else if (const auto* failed = std::get_if<watch::CommitFailed>(&event)) {
        // note() is given text that carries its own line break, while line() is given text without
        // one.
        report.note("orv: " + failed->agent +
                    ": not committed: " + without_secrets(failed->message) + "\n");
    } else if (const auto* notice = std::get_if<watch::Notice>(&event)) {
        report.note("orv: " + notice->text + "\n");
    } else if (const auto* synced = std::get_if<watch::Synced>(&event)) {
        std::vector<std::string> pushed;
        for (const sync::AgentSynced& agent : synced->report.agents) {
            const sync::SyncReport& result = agent.report;
            // The pushed agents are gathered for one shared line after the loop; each failure gets
            // a note of its own. An agent that is deferred, with neither set_aside nor an error,
            // leaves no trace in the text.
            if (agent_outcome(result) == "pushed") {
                pushed.push_back(agent.agent);
            } else if (result.set_aside) {
                // The reason and retry time come from the agent's own record, looked up by its
                // place in the layout. set_aside_words also copes when there is none.
                report.note("orv: " + agent.agent + ": not pushed: " +
                            set_aside_words(agent.agent,
                                            sync::set_aside_record(
                                                owlery::layout_location().agent(agent.agent)),
                                            clock) +
                            "\n");
            } else if (result.error) {
                // The temporary from value_or lives until the end of this statement, which is
                // enough: ReasonWords holds strings of its own.
                const ReasonWords words = explain_reason(sync::recorded_reason(*result.error),
                                                         settings.remote_url.value_or(""));
                report.note("orv: " + agent.agent + ": not pushed: " + words.what + ". " +
                            watch_retry_words(settings, clock) + "\n");
            }
        }
        // A sync that pushed nothing prints no line on standard output.
        if (!pushed.empty()) {
            report.line(at + "pushed " + joined(pushed));
        }
    }
    return report;
}

// ordered_json keeps keys in the order they are assigned, so the order of the statements below is
// the order in the output.
ordered_json watch_event_json(const watch::WatchEvent& event, const Clock& clock) {
    ordered_json json = json_head();
    const std::string time = git::format_rfc3339(clock.now);
    if (const auto* started = std::get_if<watch::Started>(&event)) {
        json["event"] = "started";
        json["time"] = time;
        json["agents"] = started->agents;
        json["every_agent"] = started->every_agent;
    } else if (const auto* committed = std::get_if<watch::Committed>(&event)) {
        json["event"] = "committed";
        json["time"] = time;
        json["agent"] = committed->agent;
        json["commit"] = committed->commit;
        json["message"] = committed->message;
        json["files"] = committed->files;
    } else if (const auto* failed = std::get_if<watch::CommitFailed>(&event)) {
        json["event"] = "commit-failed";
        json["time"] = time;
        json["agent"] = failed->agent;
        json["message"] = without_secrets(failed->message);
    } else if (const auto* notice = std::get_if<watch::Notice>(&event)) {
        json["event"] = "notice";
        json["time"] = time;
        json["text"] = notice->text;
    } else if (const auto* synced = std::get_if<watch::Synced>(&event)) {
        json["event"] = "synced";
        json["time"] = time;
        json["pushes"] = synced->report.pushes;
        json["agents"] = ordered_json::array();
        for (const sync::AgentSynced& agent : synced->report.agents) {
            // A braced list of pairs that each start with a string becomes a JSON object. Both
            // arms of "reason" are wrapped in ordered_json to give the conditional one type; the
            // key is present even without an error, then as null.
            json["agents"].push_back(
                {{"agent", agent.agent},
                 {"outcome", agent_outcome(agent.report)},
                 {"reason", agent.report.error ? ordered_json(without_secrets(
                                                     sync::recorded_reason(*agent.report.error)))
                                               : ordered_json(nullptr)}});
        }
    }
    return json;
}

}  // namespace orv::cli
