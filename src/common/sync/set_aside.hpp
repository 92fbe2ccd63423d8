#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/git/runner.hpp>

// Agents set aside: an agent whose pushes the remote refuses for a reason of the branch's own (a
// hook declines it, the branch is protected) says nothing about the remote, so its refusals stay
// out of the home's record in settings.json (whose meaning is the remote's health, and whose
// back-off holds every agent back) and are kept beside it, per agent, in the agent's
// administrative directory (owlery::kSetAsideName). The agent then backs off on its own, with
// the home's delays, and holds no other agent back; a push of its branch that works clears it.
namespace orv::sync {

struct SetAside {
    std::string since;                // the first refusal in a row (RFC 3339, UTC)
    std::uint32_t refusals = 0;       // refusals in a row
    std::string last_refusal_ts;      // the latest
    std::string reason;               // as the home's record words a failure ("nonzero: ...")
    std::string next_retry_after_ts;  // its own syncs wait until then

    bool operator==(const SetAside&) const = default;
};

std::string set_aside_json(const SetAside& record);
std::optional<SetAside> set_aside_from_json(std::string_view text);

// The agent's record, read without a git run; nothing when the agent is not set aside (or the
// record is damaged: it only holds the agent's own syncs back, and the next refusal writes it
// again).
std::optional<SetAside> set_aside_record(const std::filesystem::path& worktree);

// Whether the record still holds the agent's syncs back (its retry time has not come).
bool holds_back(const SetAside& record);

// Counts one more refusal of the branch of `worktree` (`error`, the push's), with the back-off of
// the home's table for that count and this process's spread. Under the settings lock, as every
// record of the sync's outcomes is; best effort, as they are.
void record_refused_branch(const std::filesystem::path& worktree, const git::GitError& error);

// Clears the record after a push of the branch that worked; nothing to do when there is none.
void clear_set_aside(const std::filesystem::path& worktree);

}  // namespace orv::sync
