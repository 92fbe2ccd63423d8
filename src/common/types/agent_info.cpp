/*
 * Turns a tracked agent's info record into one JSON object text and reads such a text back.
 * Writing builds the object through the to_json overloads and then dumps it; reading parses the
 * text, collects every member as an optional and yields a record only when all of them converted.
 * Both directions spell the member names separately, so a renamed or added member has to change in
 * both. No state is shared between calls.
 */
#include <orv/types/agent_info.hpp>

#include <orv/base/json_text.hpp>

namespace orv::types {

namespace {

using Json = nlohmann::ordered_json;

Json to_json(const MachineHistoryEntry& entry) {
    Json out = Json::object();
    out["name"] = entry.name;
    out["first_seen"] = entry.first_seen;
    out["last_seen"] = entry.last_seen;
    return out;
}

Json to_json(const ProjectHistoryEntry& entry) {
    Json out = Json::object();
    out["name"] = entry.name;
    out["branch"] = entry.branch;
    out["first_seen"] = entry.first_seen;
    out["last_seen"] = entry.last_seen;
    return out;
}

// Argument-dependent lookup does not reach into the unnamed namespace, so the to_json overload of
// an entry type has to be declared above this template.
template <typename Entry>
Json to_json_array(const std::vector<Entry>& entries) {
    // Starting from an explicit array makes an empty history "[]"; a default Json would be null,
    // which entries_from_json refuses.
    Json out = Json::array();
    for (const Entry& entry : entries) {
        out.push_back(to_json(entry));
    }
    return out;
}

Json to_json(const TrackedAgentInfo& info) {
    Json out = Json::object();
    out["agent_id"] = info.agent_id;
    out["last_started"] = info.last_started;
    out["last_machine_name"] = info.last_machine_name;
    // Without a project the member is left out, since optional_string_member refuses null and the
    // whole record would then be unreadable.
    if (info.last_project_name) {
        out["last_project_name"] = *info.last_project_name;
    }
    out["machine_history"] = to_json_array(info.machine_history);
    out["project_history"] = to_json_array(info.project_history);
    return out;
}

// The named member when it is present and a string.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<MachineHistoryEntry> machine_history_entry_from_json(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto name = string_member(value, "name");
    auto first_seen = string_member(value, "first_seen");
    auto last_seen = string_member(value, "last_seen");
    if (!name || !first_seen || !last_seen) {
        return std::nullopt;
    }
    return MachineHistoryEntry{std::move(*name), std::move(*first_seen), std::move(*last_seen)};
}

// Every element must convert; a record with a damaged entry is not half-read.
template <typename Entry>
std::optional<std::vector<Entry>> entries_from_json(
    const Json& object, std::string_view name, std::optional<Entry> (*read_entry)(const Json&)) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_array()) {
        return std::nullopt;
    }
    // An empty array ends as an empty vector, which counts as success; only a missing member, a
    // non-array or a bad element gives nullopt.
    std::vector<Entry> entries;
    for (const Json& element : *found) {
        auto entry = read_entry(element);
        if (!entry) {
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Absent is fine; present must be a string (the writer never writes null).
std::optional<std::optional<std::string>> optional_string_member(const Json& object,
                                                                 std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        // The outer optional says whether the member was acceptable, the inner one holds its
        // value. An absent member gives a filled outer with an empty inner; null or 7 gives an
        // empty outer. Returning std::nullopt here would refuse every record without a project.
        return std::optional<std::string>{};
    }
    if (!found->is_string()) {
        return std::nullopt;
    }
    return std::optional<std::string>{found->get<std::string>()};
}

}  // namespace

std::expected<std::string, std::string> to_json_text(const TrackedAgentInfo& info) {
    try {
        // The text is a single line with non-ASCII characters kept as UTF-8. The strict handler
        // throws on a string that is not valid UTF-8, and the catch below hands that message to
        // the caller as the error.
        return to_json(info).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

std::optional<ProjectHistoryEntry> project_history_entry_from_json(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto name = string_member(value, "name");
    auto branch = string_member(value, "branch");
    auto first_seen = string_member(value, "first_seen");
    auto last_seen = string_member(value, "last_seen");
    if (!name || !branch || !first_seen || !last_seen) {
        return std::nullopt;
    }
    // The values go in by position and all are strings, so a swapped pair would still compile.
    return ProjectHistoryEntry{std::move(*name), std::move(*branch), std::move(*first_seen),
                               std::move(*last_seen)};
}

std::optional<TrackedAgentInfo> agent_info_from_json_text(std::string_view text) {
    const auto parsed = base::parse_json_strictly(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto agent_id = string_member(*parsed, "agent_id");
    auto last_started = string_member(*parsed, "last_started");
    auto last_machine_name = string_member(*parsed, "last_machine_name");
    auto last_project_name = optional_string_member(*parsed, "last_project_name");
    auto machines = entries_from_json(*parsed, "machine_history", &machine_history_entry_from_json);
    auto projects = entries_from_json(*parsed, "project_history", &project_history_entry_from_json);
    // For last_project_name this tests only the outer optional, so a record without a project
    // passes.
    if (!agent_id || !last_started || !last_machine_name || !last_project_name || !machines ||
        !projects) {
        return std::nullopt;
    }
    return TrackedAgentInfo{std::move(*agent_id),          std::move(*last_started),
                            std::move(*last_machine_name), std::move(*last_project_name),
                            std::move(*machines),          std::move(*projects)};
}

}  // namespace orv::types
