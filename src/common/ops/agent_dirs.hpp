#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <orv/ops/agents.hpp>
#include <orv/sync/decision.hpp>

// The agents directory as a status reads it (agents.hpp): one listing, and for each agent's
// directory what git's files in its worktree's administrative directory say, read without a git
// run. Internal to the ops module.
namespace orv::ops::detail {

// What an agent's directory in agents/ holds.
struct AgentDir {
    bool has_worktree = false;          // a .git
    bool looked_inside = false;         // whether what follows was read
    std::optional<std::string> branch;  // the branch checked out there
    std::optional<sync::ReplayDecision> last_replay;
    std::vector<std::string> unfinished;  // what a run left half-way (sync::unfinished_in)
};

// What the agents directory holds.
struct AgentsDir {
    std::map<std::string, AgentDir> agents;                   // by id: real directories
    std::vector<std::pair<std::string, SalvageDir>> salvage;  // owner id, directory
};

// Whether the agent's directory `dir` holds a .git, and, `inside`, what the files in its
// worktree's administrative directory say, that directory found once for all of them.
AgentDir look_at_agent_dir(const std::filesystem::path& dir, const std::string& id, bool inside);

// The agents directory in one listing: each agent's directory (looked at `inside` or not; only
// the agent `only` names when it names one) and the set-aside directories of salvages that still
// hold entries. With many agents the looks are shared among a few threads.
AgentsDir list_agents_dir(const std::filesystem::path& agents_dir, bool inside,
                          const std::string* only);

// Whether a listing's entry is a directory and no link, from the type the listing gave where it
// gave one (no look at the entry itself).
bool is_real_directory(const std::filesystem::directory_entry& entry);

// Runs `work` on a thread of its own (on the calling thread, when it is waited for, where none
// can be started).
template <typename Work>
std::future<std::invoke_result_t<Work>> beside(Work work) {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

}  // namespace orv::ops::detail
