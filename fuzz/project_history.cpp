// The project history taken over from an agent's earlier info file, on arbitrary bytes as that
// file's text:
// - it never crashes and, for text the strict reader takes, keeps exactly the elements of the
//   top-level "project_history" array that are names (made entries at the start stamp) or objects
//   with the four string members, in order (checked against a reading written here);
// - the info.json record the import builds from it writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/json_text.hpp>
#include <orv/tracked/info_upkeep.hpp>
#include <orv/types/agent_info.hpp>
#include "support/check.hpp"

namespace {

using Json = nlohmann::ordered_json;
using orv::fuzz::require;
using orv::types::ProjectHistoryEntry;

constexpr std::string_view kStamp = "2026-01-02T03:04:05Z";

std::optional<ProjectHistoryEntry> expected_entry(const Json& element) {
    if (element.is_string()) {
        return ProjectHistoryEntry{element.get<std::string>(), "", std::string(kStamp),
                                   std::string(kStamp)};
    }
    if (!element.is_object()) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const char* name : {"name", "branch", "first_seen", "last_seen"}) {
        if (!element.contains(name) || !element[name].is_string()) {
            return std::nullopt;
        }
        texts.push_back(element[name].get<std::string>());
    }
    return ProjectHistoryEntry{texts[0], texts[1], texts[2], texts[3]};
}

std::vector<ProjectHistoryEntry> expected_history(std::string_view text) {
    std::vector<ProjectHistoryEntry> entries;
    const auto source = orv::base::parse_json_strictly(text);
    if (!source || !source->is_object() || !source->contains("project_history") ||
        !(*source)["project_history"].is_array()) {
        return entries;
    }
    for (const Json& element : (*source)["project_history"]) {
        if (auto entry = expected_entry(element)) {
            entries.push_back(std::move(*entry));
        }
        require(orv::types::project_history_entry_from_json(element).has_value() ==
                    (element.is_object() && expected_entry(element).has_value()),
                "an entry object is read when its four members are strings");
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto history = orv::tracked::project_history_from_info_text(text, kStamp);
    require(history == expected_history(text), "the history keeps names and whole entries");

    orv::types::TrackedAgentInfo info;
    info.agent_id = "quill";
    info.last_started = std::string(kStamp);
    info.last_machine_name = "host";
    if (!history.empty()) {
        info.last_project_name = history.front().name;
    }
    info.machine_history = {{"host", std::string(kStamp), std::string(kStamp)}};
    info.project_history = std::move(history);
    const auto written = orv::types::to_json_text(info);
    require(written.has_value(), "the imported record writes");
    require(orv::types::agent_info_from_json_text(*written) == info,
            "the imported record reads back");
    return 0;
}
