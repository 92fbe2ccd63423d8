#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/tracked/errors.hpp>

// Removing an agent: its worktree goes; its branch, and so its history, stays unless asked for;
// the remote's copy of the branch is never touched. Nothing that was not committed is lost unless
// asked for.
namespace orv::ops {

struct RemoveRequest {
    bool delete_branch = false;  // the branch a-<id> goes too, and with it the agent's history
    bool force = false;          // even with uncommitted work, or commits no remote holds
};

// Why an agent was not removed. Nothing was changed then.
struct RemoveRefused {
    enum class Why {
        NoSuchAgent,      // neither a worktree directory nor a branch (nor a removed one)
        UncommittedWork,  // files differ from the last commit, or the stash holds its drafts
        UnpushedCommits,  // the branch is to go, with commits origin's copy of it lacks
        NotAWorktree,     // agents/<id> is a link, holds a .git of somebody else's, or holds
                          // files without being a worktree
    };
    Why why;
    std::vector<WorktreeFile> files = {};  // UncommittedWork: what would be lost
    std::size_t stash_entries = 0;         // UncommittedWork: the agent's entries in the stash
    std::size_t unpushed = 0;              // UnpushedCommits: how many commits
    bool ever_pushed = false;              // UnpushedCommits: origin's copy of the branch exists
    std::string detail = {};               // NotAWorktree: what is at agents/<id>
};
using RemoveError = std::variant<tracked::TrackedError, RemoveRefused>;

struct AgentRemoved {
    bool worktree_removed = false;  // false: there was none
    bool branch_deleted = false;
    std::optional<std::string> branch_tip;  // where a-<id> was: kept, or deleted
    std::size_t stash_entries = 0;          // the agent's entries left in the stash (forced)
    std::vector<SalvageDir> salvage;        // set-aside directories of the agent, left as they are
};

// Removes agent `id` as its one writer. A branch kept is marked (kRemovedRefs) so that the agent
// no longer shows as one (known_agents), nor gets its worktree back from `orv repair`, while its
// history reads as before; `orv agent add` brings it back on that branch.
std::expected<AgentRemoved, RemoveError> remove_agent(std::string_view id,
                                                      const RemoveRequest& request,
                                                      const WorkProgress& progress = {});

// The mark of an earlier removal, once the agent is back (add_agent calls it).
void forget_removal(std::string_view id);

}  // namespace orv::ops
