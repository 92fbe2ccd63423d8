#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/block.hpp"
#include "capi/boundary.hpp"
#include "capi/orv.h"
#include "common/git/runner.hpp"
#include "common/ops/agents.hpp"
#include "common/ops/commit.hpp"

// The library's results as the C interface's structs, their texts and arrays in the result's
// arena; and what the calls on one agent check first.
namespace orv::capi {

// The sync's outcome with its reason and retry time: this sync's failure (`error`), or what the
// home's record says holds the sync back.
void fill_sync(Arena& arena, orv_sync_report& report, orv_sync_outcome outcome,
               const std::optional<git::GitError>& error);

void fill_commit(Arena& arena, orv_commit_result& result, const ops::CommitOutcome& outcome);

void fill_agent_status(Arena& arena, orv_agent_status& view, const ops::AgentStatus& status);

// The first failure among checked arguments, if any.
template <typename... Checked>
std::optional<Failure> first_failure(const Checked&... checked) {
    std::optional<Failure> found;
    ((found || checked ? void() : void(found = checked.error())), ...);
    return found;
}

// Text the caller passed, or the failure of a NULL.
Outcome<std::string_view> text_argument(const char* text, std::string_view what);

// The paths of a commit, each a text.
Outcome<std::vector<std::string>> paths_argument(const char* const* paths, std::size_t count);

// Calls other than orv_agent_ensure never make an agent: an id the home does not know (a typo)
// fails, naming the agents there are, and changes nothing.
Outcome<> require_known_agent(std::string_view id);

}  // namespace orv::capi
