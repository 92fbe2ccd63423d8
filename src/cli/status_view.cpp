#include "cli/status_view.hpp"

#include "common/owlery/home.hpp"
#include "platform/fs.hpp"

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

std::string path_text(const std::filesystem::path& path) {
    return platform::path_to_utf8_lossy(path);
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

std::string count_words(std::size_t count, std::string_view what) {
    return std::to_string(count) + " " + std::string(what);
}

std::string remote_line(const inspect::AgentStatus& agent) {
    const std::string tracking = "origin/" + owlery::agent_branch(agent.id);
    if (!agent.remote) {
        return "not pushed yet (no " + tracking + ")";
    }
    if (agent.remote->ahead == 0 && agent.remote->behind == 0) {
        return "up to date with " + tracking;
    }
    return std::to_string(agent.remote->ahead) + " ahead, " + std::to_string(agent.remote->behind) +
           " behind " + tracking;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    std::string label = "  " + std::string(name) + ":";
    label.resize(16, ' ');
    out += label + std::string(value) + "\n";
}

void append_agent(std::string& out, const inspect::AgentStatus& agent, Now now) {
    out += "\nagent " + agent.id + "\n";
    if (!agent.has_worktree) {
        append_field(out, "worktree", "none (`orv repair` brings it back from its branch)");
    } else {
        append_field(out, "worktree", path_text(agent.worktree));
        append_field(out, "branch", agent.branch.value_or("(detached HEAD)"));
        if (agent.last_commit) {
            const std::string ago = ago_words(agent.last_commit->time, now);
            append_field(out, "last commit",
                         (ago.empty() ? agent.last_commit->time : ago) + " (" +
                             agent.last_commit->time + "): " + agent.last_commit->subject);
        }
        if (agent.uncommitted && agent.untracked) {
            append_field(out, "changes",
                         count_words(*agent.uncommitted, "uncommitted") + ", " +
                             count_words(*agent.untracked, "untracked"));
        }
        append_field(out, "remote", remote_line(agent));
    }
    if (!agent.stash.empty()) {
        append_field(
            out, "stash",
            count_words(agent.stash.size(), agent.stash.size() == 1 ? "entry" : "entries") +
                " held for it (`git stash list` in the worktree)");
        for (const inspect::StashEntry& entry : agent.stash) {
            append_field(out, "",
                         entry.time + " " + entry.commit.substr(0, 12) + " " + entry.subject);
        }
    }
    for (const inspect::SalvageDir& dir : agent.salvage) {
        append_field(out, "set aside",
                     path_text(dir.path) + " still holds " +
                         count_words(dir.entries, dir.entries == 1 ? "entry" : "entries"));
    }
    for (const std::string& problem : agent.problems) {
        append_field(out, "problem", problem);
    }
}

ordered_json agent_json(const inspect::AgentStatus& agent) {
    ordered_json json;
    json["id"] = agent.id;
    json["worktree"] = path_text(agent.worktree);
    json["has_worktree"] = agent.has_worktree;
    json["branch"] = optional_text(agent.branch);
    json["last_commit"] = agent.last_commit ? ordered_json{{"time", agent.last_commit->time},
                                                           {"subject", agent.last_commit->subject}}
                                            : ordered_json(nullptr);
    json["uncommitted"] = agent.uncommitted ? ordered_json(*agent.uncommitted) : nullptr;
    json["untracked"] = agent.untracked ? ordered_json(*agent.untracked) : nullptr;
    json["remote"] = agent.remote
                         ? ordered_json{{"branch", "origin/" + owlery::agent_branch(agent.id)},
                                        {"ahead", agent.remote->ahead},
                                        {"behind", agent.remote->behind}}
                         : ordered_json(nullptr);
    json["stash"] = ordered_json::array();
    for (const inspect::StashEntry& entry : agent.stash) {
        json["stash"].push_back(
            {{"commit", entry.commit}, {"time", entry.time}, {"subject", entry.subject}});
    }
    json["salvage"] = ordered_json::array();
    for (const inspect::SalvageDir& dir : agent.salvage) {
        json["salvage"].push_back({{"path", path_text(dir.path)}, {"entries", dir.entries}});
    }
    json["problems"] = agent.problems;
    return json;
}

}  // namespace

std::string status_text(const StatusView& view, Now now) {
    std::string out = "home:  " + path_text(view.home) + "\n";
    out += "sync:  " + describe_sync(view.sync, now) + "\n";
    if (view.sync_unreadable) {
        out += "       settings.json cannot be read; `orv sync enable <url>` writes it anew\n";
    }
    if (view.agents.empty()) {
        out += "\nno agents yet\n";
    }
    for (const inspect::AgentStatus& agent : view.agents) {
        append_agent(out, agent, now);
    }
    return out;
}

ordered_json status_json(const StatusView& view, Now now) {
    const owlery::SyncSettings& sync = view.sync;
    ordered_json json;
    json["home"] = path_text(view.home);
    json["sync"] = {
        {"state", owlery::sync_state_text(sync.state)},
        {"remote_url", optional_text(sync.remote_url)},
        {"consecutive_failures", sync.consecutive_failures},
        {"last_failure_ts", optional_text(sync.last_failure_ts)},
        {"last_failure_reason", optional_text(sync.last_failure_reason)},
        {"next_retry_after_ts", optional_text(sync.next_retry_after_ts)},
        {"recovered_aborts", sync.recovered_aborts},
        {"summary", describe_sync(sync, now)},
        {"settings_unreadable", view.sync_unreadable},
    };
    json["agents"] = ordered_json::array();
    for (const inspect::AgentStatus& agent : view.agents) {
        json["agents"].push_back(agent_json(agent));
    }
    return json;
}

}  // namespace orv::cli
