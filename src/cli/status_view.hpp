#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/words.hpp"
#include "common/inspect/agents.hpp"
#include "common/owlery/settings.hpp"

// `orv status` as text for people and as JSON for scripts. Pure: everything comes in as values.
namespace orv::cli {

struct StatusView {
    std::filesystem::path home;
    owlery::SyncSettings sync;
    // settings.json exists but its "sync" member cannot be read: sync acts as if never set up.
    bool sync_unreadable = false;
    std::vector<inspect::AgentStatus> agents;
};

// Several lines, each ending in a newline.
std::string status_text(const StatusView& view, Now now);

// The --json form; its member names are part of the command's interface (see README).
nlohmann::ordered_json status_json(const StatusView& view, Now now);

}  // namespace orv::cli
