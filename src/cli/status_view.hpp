#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/cli/report.hpp>
#include <orv/cli/words.hpp>
#include <orv/ops/agents.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/watch/record.hpp>

// `orv status` as text for people and as JSON for scripts. Pure: everything comes in as values.
namespace orv::cli {

struct StatusView {
    std::filesystem::path home;
    bool home_exists = true;  // false: nothing has been kept there yet (or ORV_HOME is mistyped)
    owlery::SyncSettings sync;
    // settings.json exists but its "sync" member cannot be read: sync acts as if never set up.
    bool sync_unreadable = false;
    // Each agent's block of details (a named agent, or -v) instead of one line per agent.
    bool detailed = false;
    std::vector<ops::AgentStatus> agents;
    // The home's watch, while one runs (watch/record.hpp).
    std::optional<watch::WatchRecord> watch;
};

// Whether any agent's branch has reached the remote (origin's copy of it exists).
bool any_pushed(const std::vector<ops::AgentStatus>& agents);

// Several lines, each ending in a newline.
std::string status_text(const StatusView& view, const Clock& clock);

// The --json form; its member names are part of the command's interface (see README).
nlohmann::ordered_json status_json(const StatusView& view, const Clock& clock);

}  // namespace orv::cli
