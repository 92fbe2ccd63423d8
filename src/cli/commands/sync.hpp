#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/cli/command.hpp>
#include <orv/cli/report.hpp>
#include <orv/ops/control.hpp>

// `orv sync` (how it stands), `orv sync enable [URL]`, `orv sync disable` and
// `orv sync now [ID...]`.
namespace orv::cli {

void setup_sync(CLI::App& parent, CommandLine& line);

// One agent's `sync now`: what kept it from running, or what the sync did.
struct AgentSync {
    std::string agent;
    std::expected<ops::SyncNowOutcome, tracked::TrackedError> outcome;
    owlery::SyncSettings settings;  // as stored once it is done
};

bool pushed(const AgentSync& sync);

// Each agent's line as its sync ends ("quill: pushed", or why not on standard error), so a
// person watching many agents sees each one land.
Report agent_sync_text(const AgentSync& sync, const Options& options);
// 1 when any agent was not pushed.
int sync_now_status(const std::vector<AgentSync>& syncs);
// What follows the agents' lines: a word when there was none to sync, and the exit status.
Report sync_now_closing_text(const std::vector<AgentSync>& syncs, const Options& options);
// Every agent's outcome, once all are done, and the sync's record as stored `after` them.
Report sync_now_json(const std::vector<AgentSync>& syncs,
                     const owlery::SyncSettings* after = nullptr);

}  // namespace orv::cli
