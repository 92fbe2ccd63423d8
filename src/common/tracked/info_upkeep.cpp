#include <orv/tracked/info_upkeep.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <orv/base/json_text.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/stamp.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/types/agent_info.hpp>

namespace orv::tracked {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The earlier file's age says when the agent last started better than the time of this import.
std::string start_stamp(const fs::path& source) {
    const auto modified = platform::modification_time(source);
    if (!modified) {
        return git::now_rfc3339();
    }
    return git::format_rfc3339(*modified);
}

// Far above any info file an agent ever had; a larger one (or anything not a regular file) is read
// as invalid.
constexpr std::size_t kMaxInfoBytes = 8 << 20;

// Older files listed bare project names; they become entries first seen at the start stamp.
std::optional<types::ProjectHistoryEntry> project_entry_from(const Json& element,
                                                             const std::string& stamp) {
    if (element.is_string()) {
        return types::ProjectHistoryEntry{element.get<std::string>(), "", stamp, stamp};
    }
    if (element.is_object()) {
        return types::project_history_entry_from_json(element);
    }
    return std::nullopt;
}

std::vector<types::ProjectHistoryEntry> project_history_from(const Json& source,
                                                             const std::string& stamp) {
    std::vector<types::ProjectHistoryEntry> entries;
    if (!source.is_object()) {
        return entries;
    }
    const auto history = source.find("project_history");
    if (history == source.end() || !history->is_array()) {
        return entries;
    }
    for (const Json& element : *history) {
        if (auto entry = project_entry_from(element, stamp)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

types::TrackedAgentInfo build_record(std::string_view agent_id, const fs::path& source) {
    const std::string stamp = start_stamp(source);
    const auto bytes = platform::read_regular_file(source, kMaxInfoBytes);
    auto projects = bytes ? project_history_from_info_text(*bytes, stamp)
                          : std::vector<types::ProjectHistoryEntry>{};
    std::optional<std::string> last_project;
    if (!projects.empty()) {
        last_project = projects.front().name;
    }
    const std::string machine = git::host_name();
    return types::TrackedAgentInfo{
        .agent_id = std::string(agent_id),
        .last_started = stamp,
        .last_machine_name = machine,
        .last_project_name = std::move(last_project),
        .machine_history = {types::MachineHistoryEntry{machine, stamp, stamp}},
        .project_history = std::move(projects),
    };
}

}  // namespace

std::vector<types::ProjectHistoryEntry> project_history_from_info_text(std::string_view text,
                                                                       std::string_view stamp) {
    const auto parsed = base::parse_json_strictly(text);
    if (!parsed) {
        return {};
    }
    return project_history_from(*parsed, std::string(stamp));
}

bool import_agent_info(const AgentId& agent_id) {
    const fs::path target = owlery::agent_info_path(agent_id.text());
    // A dangling link counts as present too: overwriting is never the safe guess.
    if (platform::entry_exists(target)) {
        return false;
    }
    const fs::path source = owlery::owlery_info_path(agent_id.text());
    const auto text = types::to_json_text(build_record(agent_id.text(), source));
    if (!text) {
        return false;
    }
    return owlery::write_file_atomic(target, *text).has_value();
}

}  // namespace orv::tracked
