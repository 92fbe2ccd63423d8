/*
 * Turns a StatusView, already collected by the caller, into the text or the JSON of the status
 * command; it reads nothing itself, and the time comes in through the Clock. status_text() writes
 * the header lines, may stop early when there is no home or no agent, and then goes through the
 * agents with append_block() when details are wanted or append_line() when not. These helpers add
 * finished lines to one string that status_text() owns, so the order of calls is the order on the
 * screen. status_json() builds one object from the same values and hands each agent to
 * agent_json(). A fact shown in both forms has to be changed in both paths.
 */
#include <orv/cli/status_view.hpp>

#include <algorithm>

#include <orv/cli/commands.hpp>
#include <orv/cli/json_forms.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/replay_words.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// An absent value becomes JSON null, so the member stays in the object and a script can tell "not
// known" from an empty string.
ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The caller gives both forms, as nothing is derived from the singular: 1 gives "1 stash entry", 3
// gives "3 stash entries". Zero takes the plural.
std::string count_words(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Failing counts as on: sync is still set up then, and how far a branch is from its remote copy
// matters most while pushes fail.
bool sync_is_on(const owlery::SyncSettings& sync) {
    return sync.state == owlery::SyncState::Enabled || sync.state == owlery::SyncState::Failing;
}

// No remote value means there is no origin copy to compare with. With 2 ahead and 1 behind the
// result is "2 ahead, 1 behind origin/" and the branch name. append_block() words the first two
// cases itself and comes here just for the counts.
std::string remote_words(const ops::AgentStatus& agent) {
    const std::string tracking = "origin/" + owlery::agent_branch(agent.id);
    if (!agent.remote) {
        return "not pushed yet";
    }
    if (agent.remote->ahead == 0 && agent.remote->behind == 0) {
        return "pushed";
    }
    return std::to_string(agent.remote->ahead) + " ahead, " + std::to_string(agent.remote->behind) +
           " behind " + tracking;
}

// Without a commit, tells a branch that has none yet from an agent that has no branch at all. When
// ago_words() gives nothing, the stored time is shown as it is, so the line does not end up with a
// gap.
std::string last_commit_words(const ops::AgentStatus& agent, const Clock& clock) {
    if (!agent.last_commit) {
        return agent.has_branch ? "no commit yet" : "no branch";
    }
    const std::string ago = ago_words(agent.last_commit->time, clock.now);
    return "last commit " + (ago.empty() ? agent.last_commit->time : ago) + ": " +
           agent.last_commit->subject;
}

// One line: what a person scanning many agents needs.
void append_line(std::string& out, const ops::AgentStatus& agent, std::size_t id_width,
                 const StatusView& view, const Clock& clock) {
    std::string line = "  " + agent.id;
    // Pads to the indent of 2, the widest id and a gap of 2. With id_width 5, the id "ab" fills 4
    // characters and is padded to 9. resize() also cuts, so id_width must not be smaller than the
    // longest id.
    line.resize(2 + id_width + 2, ' ');
    line += last_commit_words(agent, clock);
    // A missing worktree takes the place of the remote words: such an agent gets the repair hint
    // here even when sync is on.
    if (!agent.has_worktree) {
        line += "; no worktree (`orv repair` brings it back)";
    } else if (sync_is_on(view.sync)) {
        line += "; " + remote_words(agent);
    }
    if (!agent.stash.empty()) {
        line += "; " + count_words(agent.stash.size(), "stash entry", "stash entries");
    }
    if (!agent.salvage.empty()) {
        // This and the next two notes name the agent's own status command, as the details behind
        // them appear in append_block() and would make this line too long.
        line += "; set-aside files (`orv status " + agent.id + "`)";
    }
    if (!agent.problems.empty()) {
        line += "; " + count_words(agent.problems.size(), "problem", "problems") +
                " (`orv status " + agent.id + "`)";
    }
    if (agent.set_aside) {
        line += "; set aside: the remote refuses its pushes (`orv status " + agent.id + "`)";
    }
    if (!agent.unfinished.empty()) {
        line += "; left half-way by a kill (the next commit or `orv sync now " + agent.id +
                "` finishes it)";
    }
    // A decision a person should look at, while the branch is where it left it.
    if (agent.last_replay && needs_a_look(*agent.last_replay) && agent.last_commit &&
        agent.last_commit->id == agent.last_replay->head) {
        // replayed() separates two outcomes that both need a look: the replay went through but
        // preferred the agent's side, or the remote's commits could not be brought in.
        line += agent.last_replay->replayed()
                    ? "; the last sync kept the agent's side over the remote's (`orv status " +
                          agent.id + "`)"
                    : "; the remote's commits cannot be brought in (`orv status " + agent.id + "`)";
    }
    out += line + "\n";
}

// The label is set to 16 characters: 2 of indent, the name and a colon. A name of up to 13
// characters fits; resize() would cut the end off a longer one.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    std::string label = "  " + std::string(name) + ":";
    label.resize(16, ' ');
    out += label + std::string(value) + "\n";
}

// A line more of the field above it, under its value.
void append_more(std::string& out, std::string_view value) {
    // The 16 spaces must stay equal to the label width in append_field(), or continued lines no
    // longer stand under their value.
    out += std::string(16, ' ') + std::string(value) + "\n";
}

// The files behind the counts, each with its change; a long list ends with how many more.
void append_files(std::string& out, const ops::AgentStatus& agent) {
    // With 23 files, 20 are listed and the closing line says "and 3 more"; with exactly 20 there
    // is no closing line.
    constexpr std::size_t kListed = 20;
    for (std::size_t i = 0; i < agent.files.size() && i < kListed; ++i) {
        const ops::WorktreeFile& file = agent.files[i];
        std::string word = std::string(change_word(file.change)) + ":";
        // Pads the change word and its colon to 14 characters so that the paths line up; a longer
        // word would be cut.
        word.resize(14, ' ');
        append_more(out, word + file.path);
    }
    if (agent.files.size() > kListed) {
        append_more(out, "and " + std::to_string(agent.files.size() - kListed) +
                             " more (`orv status " + agent.id + " --json` lists them all)");
    }
}

// remote_seen can be absent even though a remote copy exists. The words then leave the time out
// rather than show an empty one.
std::string as_of_words(const ops::AgentStatus& agent, const Clock& clock) {
    if (!agent.remote_seen) {
        return "as of the last sync (`orv sync now " + agent.id + "` looks again)";
    }
    return "as of the last sync, " + clock_words(*agent.remote_seen, clock) + " (`orv sync now " +
           agent.id + "` looks again)";
}

// Writes the detailed form of one agent, starting with a blank line that parts it from whatever
// came before. Fields with nothing to say are mostly left out, while the worktree and the last
// commit get words for "none".
void append_block(std::string& out, const ops::AgentStatus& agent, const Clock& clock) {
    out += "\nagent " + agent.id + "\n";
    if (!agent.has_worktree) {
        append_field(out, "worktree", "none (`orv repair` brings it back from its branch)");
    } else {
        append_field(out, "worktree", path_text(agent.worktree));
        // A worktree without a branch name is one whose HEAD is detached, so the field says that
        // instead of staying empty.
        append_field(out, "branch", agent.branch.value_or("(detached HEAD)"));
    }
    if (agent.last_commit) {
        // Gives the age and the clock time together, with the stored time standing in when no age
        // can be worked out. The commit id is shortened to its first 7 characters; agent_json()
        // keeps it whole.
        const std::string ago = ago_words(agent.last_commit->time, clock.now);
        append_field(out, "last commit",
                     (ago.empty() ? agent.last_commit->time : ago) + " (" +
                         clock_words(agent.last_commit->time, clock) + ", " +
                         agent.last_commit->id.substr(0, 7) + "): " + agent.last_commit->subject);
    } else {
        append_field(out, "last commit", "none yet");
    }
    // Both counts must be known. If either is absent the whole field is dropped, files included,
    // because a 0 in its place would claim a clean worktree.
    if (agent.uncommitted && agent.untracked) {
        append_field(out, "changes",
                     count_words(*agent.uncommitted, "uncommitted", "uncommitted") + ", " +
                         count_words(*agent.untracked, "untracked", "untracked"));
        append_files(out, agent);
    }
    // The remote is shown whether or not sync is on, unlike in append_line(), since this block is
    // not given the sync settings.
    if (agent.has_worktree) {
        const std::string tracking = "origin/" + owlery::agent_branch(agent.id);
        append_field(out, "remote",
                     !agent.remote ? "not pushed yet (no " + tracking + ")"
                     : (agent.remote->ahead == 0 && agent.remote->behind == 0)
                         ? "up to date with " + tracking
                         : remote_words(agent));
        // What is known of the remote is what the last sync saw: it may have moved on since.
        if (agent.remote) {
            append_more(out, as_of_words(agent, clock));
        }
    }
    if (!agent.stash.empty()) {
        append_field(out, "stash",
                     count_words(agent.stash.size(), "entry", "entries") +
                         " held for it (`git stash list` in the worktree)");
        for (const ops::StashEntry& entry : agent.stash) {
            append_field(out, "",
                         entry.time + " " + entry.commit.substr(0, 12) + " " + entry.subject);
        }
    }
    // "set aside" is the label of two different things: here directories that still hold files,
    // further down an agent whose pushes the remote refuses. An agent can have both.
    for (const ops::SalvageDir& dir : agent.salvage) {
        append_field(
            out, "set aside",
            path_text(dir.path) + " still holds " + count_words(dir.entries, "entry", "entries"));
    }
    for (const std::string& problem : agent.problems) {
        // Problem texts pass through without_secrets() here and in agent_json(). append_line()
        // shows just their number and needs no such step.
        append_field(out, "problem", without_secrets(problem));
    }
    for (const std::string& unfinished : agent.unfinished) {
        append_field(out, "left half-way",
                     unfinished + " (the next commit or `orv sync now " + agent.id +
                         "` finishes it; `orv repair` says more)");
    }
    if (agent.set_aside) {
        append_field(out, "set aside", set_aside_words(agent.id, agent.set_aside, clock));
    }
    if (agent.last_replay) {
        const std::string when = clock_words(agent.last_replay->time, clock);
        // If the time cannot be put into words the ": " goes with it, so the sentence stands
        // alone.
        append_field(out, "last replay",
                     (when.empty() ? std::string() : when + ": ") +
                         replay_sentence(agent.id, *agent.last_replay));
    }
}

// Sets each member for each agent, whatever is known: single values that are absent become null
// and lists stay arrays. Scripts can thus read a member without first asking whether it exists.
ordered_json agent_json(const ops::AgentStatus& agent) {
    ordered_json json;
    json["id"] = agent.id;
    json["worktree"] = path_text(agent.worktree);
    json["has_worktree"] = agent.has_worktree;
    json["branch"] = optional_text(agent.branch);
    json["last_commit"] = agent.last_commit ? ordered_json{{"commit", agent.last_commit->id},
                                                           {"time", agent.last_commit->time},
                                                           {"subject", agent.last_commit->subject}}
                                            : ordered_json(nullptr);
    // null means the count is not known, 0 that it was taken and found nothing. A script that
    // treats both alike would take an unread worktree for an unchanged one.
    json["uncommitted"] = agent.uncommitted ? ordered_json(*agent.uncommitted) : nullptr;
    json["untracked"] = agent.untracked ? ordered_json(*agent.untracked) : nullptr;
    // Depends on the uncommitted count alone, and passes the whole list: the limit of 20 in
    // append_files() is for the text form.
    json["files"] = agent.uncommitted ? worktree_files_json(agent.files) : ordered_json(nullptr);
    json["remote"] = agent.remote
                         ? ordered_json{{"branch", "origin/" + owlery::agent_branch(agent.id)},
                                        {"ahead", agent.remote->ahead},
                                        {"behind", agent.remote->behind},
                                        {"as_of_ts", optional_text(agent.remote_seen)}}
                         : ordered_json(nullptr);
    // Starting from array() makes an empty list print as [] rather than null. The same goes for
    // salvage and problems below.
    json["stash"] = ordered_json::array();
    for (const ops::StashEntry& entry : agent.stash) {
        json["stash"].push_back(
            {{"commit", entry.commit}, {"time", entry.time}, {"subject", entry.subject}});
    }
    json["salvage"] = ordered_json::array();
    for (const ops::SalvageDir& dir : agent.salvage) {
        json["salvage"].push_back({{"path", path_text(dir.path)}, {"entries", dir.entries}});
    }
    json["problems"] = ordered_json::array();
    for (const std::string& problem : agent.problems) {
        json["problems"].push_back(without_secrets(problem));
    }
    json["last_replay"] = replay_json(agent.last_replay);
    json["unfinished"] = agent.unfinished;
    // Absent as null, not as an object with empty members, so testing for null is enough to know
    // whether pushes are being refused. The reason can quote outside text and has secrets removed.
    json["set_aside"] =
        agent.set_aside
            ? ordered_json{{"since", agent.set_aside->since},
                           {"refusals", agent.set_aside->refusals},
                           {"last_refusal_ts", agent.set_aside->last_refusal_ts},
                           {"reason", without_secrets(agent.set_aside->reason)},
                           {"next_retry_after_ts", agent.set_aside->next_retry_after_ts}}
            : ordered_json(nullptr);
    return json;
}

// Joins the ids with ", ", as in "a, b". An empty result means no agent is set aside, and
// status_text() then leaves the line out.
std::string set_aside_names(const std::vector<ops::AgentStatus>& agents) {
    std::string names;
    for (const ops::AgentStatus& agent : agents) {
        if (agent.set_aside) {
            names += (names.empty() ? "" : ", ") + agent.id;
        }
    }
    return names;
}

// An empty agent list in the record means the watch covers the whole home, hence "every agent" and
// not an empty list of names. The stored start time is used when clock_words() gives nothing.
std::string watch_words(const watch::WatchRecord& watch, const Clock& clock) {
    std::string agents = "every agent";
    if (!watch.agents.empty()) {
        agents.clear();
        for (const std::string& id : watch.agents) {
            agents += (agents.empty() ? "" : ", ") + id;
        }
    }
    const std::string since = clock_words(watch.since, clock);
    return "running since " + (since.empty() ? watch.since : since) + " (process " +
           std::to_string(watch.pid) + "), " + agents;
}

}  // namespace

// A remote copy counts even when the branch is ahead of it. An empty list gives false.
bool any_pushed(const std::vector<ops::AgentStatus>& agents) {
    return std::any_of(agents.begin(), agents.end(),
                       [](const ops::AgentStatus& agent) { return agent.remote.has_value(); });
}

std::string status_text(const StatusView& view, const Clock& clock) {
    std::string out = "home:  " + path_text(view.home) + "\n";
    // Without a home, the sync, watch and agent lines are skipped and the hint on how to begin
    // ends the text.
    if (!view.home_exists) {
        return out + "       nothing here yet: `orv agent add ID` creates the home and an agent\n";
    }
    out += "sync:  " + describe_sync(view.sync, clock, any_pushed(view.agents)) + "\n";
    // Named in the header so that refused pushes are seen in both the short and the detailed form.
    // The seven spaces match the width of "sync:  ".
    if (const std::string aside = set_aside_names(view.agents); !aside.empty()) {
        out +=
            "       set aside (the remote refuses their pushes; they hold no other agent back): " +
            aside + "\n";
    }
    if (view.watch) {
        out += "watch: " + watch_words(*view.watch, clock) + "\n";
    }
    if (view.sync_unreadable) {
        out += "       settings.json cannot be read; `orv sync enable URL` writes it anew\n";
    }
    if (view.agents.empty()) {
        return out + "\nno agents yet: `orv agent add ID` creates one\n";
    }
    // Blocks bring their own blank line and need no common width, so this path returns before the
    // id column is measured.
    if (view.detailed) {
        for (const ops::AgentStatus& agent : view.agents) {
            append_block(out, agent, clock);
        }
        return out;
    }
    // The longest id sets the column for all lines, which is what append_line() relies on when it
    // pads. Ids "a" and "build" give 5, so the words after them start after 9 characters.
    std::size_t id_width = 0;
    for (const ops::AgentStatus& agent : view.agents) {
        id_width = std::max(id_width, agent.id.size());
    }
    out += "\n" + count_words(view.agents.size(), "agent", "agents") + ":\n";
    for (const ops::AgentStatus& agent : view.agents) {
        append_line(out, agent, id_width, view, clock);
    }
    return out;
}

// Ignores view.detailed: each agent is written in full, as scripts should not get a different
// shape for a different flag.
ordered_json status_json(const StatusView& view, const Clock& clock) {
    const owlery::SyncSettings& sync = view.sync;
    ordered_json json = json_head();
    json["home"] = path_text(view.home);
    json["home_exists"] = view.home_exists;
    json["sync"] =
        sync_record_json(sync,
                         view.home_exists ? describe_sync(sync, clock, any_pushed(view.agents))
                                          : describe_sync(owlery::SyncSettings{}, clock, false),
                         view.sync_unreadable);
    // Without a watch the object holds just "running": false. With one, an empty "agents" list has
    // the meaning watch_words() gives it: every agent.
    json["watch"] = view.watch ? ordered_json{{"running", true},
                                              {"pid", view.watch->pid},
                                              {"since", view.watch->since},
                                              {"agents", view.watch->agents}}
                               : ordered_json{{"running", false}};
    json["agents"] = ordered_json::array();
    for (const ops::AgentStatus& agent : view.agents) {
        json["agents"].push_back(agent_json(agent));
    }
    return json;
}

}  // namespace orv::cli
