#pragma once

// The types module: the records the library keeps about agents, and their JSON form.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The per-agent info record kept as info.json in each agent worktree, and its JSON form.
// Timestamps are carried as the text they were written or read as; nothing here parses them.
namespace orv::types {

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;
    bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;  // empty text when the project has no branch
    std::string first_seen;
    std::string last_seen;
    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;
    bool operator==(const TrackedAgentInfo&) const = default;
};

// Compact JSON, members in declaration order, no newline at the end. An absent
// last_project_name is left out (never null); empty lists are written as []. The error is the
// JSON writer's complaint, e.g. about text that is not valid UTF-8.
std::expected<std::string, std::string> to_json_text(const TrackedAgentInfo& info);

// An object whose name, branch, first_seen and last_seen are all strings; other members are
// ignored. Nothing for any other value.
std::optional<ProjectHistoryEntry> project_history_entry_from_json(
    const nlohmann::ordered_json& value);

// Reads what to_json_text writes. Nothing when the text is not strict JSON (see
// base::parse_json_strictly), or when a member is missing or of the wrong kind.
std::optional<TrackedAgentInfo> agent_info_from_json_text(std::string_view text);

}  // namespace orv::types
