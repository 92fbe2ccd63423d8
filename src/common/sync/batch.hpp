#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/sync.hpp>

// Many agents' branches to the remote in one push: what a sync in the background does for every
// agent with new commits at once, instead of one push (one connection, one negotiation) per
// agent. Every branch the one push did not bring to the remote goes through the sync of that
// branch alone (sync_telling, holding the agent only for the steps that change its worktree): a
// branch the remote moved on gets the remote's commits brought in, a branch the remote refuses
// for a reason of its own is set aside (set_aside.hpp), and a remote that refuses the push of many
// branches at once (a hook that declines the whole push for one branch, a limit on the push's
// size) meets one push per branch. A push that fails as a whole, for a reason of the remote's (a
// hung or unreachable server, a 503, refused credentials), is one failure, recorded once.
namespace orv::sync {

// What one push of many said of one branch, from git's table of the branches (its standard
// error, in English: every run has LC_ALL=C).
enum class BranchPushed {
    Pushed,   // on the remote now (or it was already)
    Refused,  // not: "[rejected]", "[remote rejected]", "[remote failure]", ...
};
struct PushedBranch {
    std::string branch;  // as the remote names it ("a-quill")
    BranchPushed outcome = BranchPushed::Pushed;
    std::string line;  // git's line for it, trimmed
};

// The branches git's table names; nothing when the text holds no table (the push failed before
// any branch was reported on).
std::vector<PushedBranch> pushed_branches(std::string_view git_stderr);

// Whether a push's failure is the remote's as a whole (it could not be reached, did not answer in
// time, answered with a server error, refused the credentials, is not there), so that pushing the
// branches one by one would only meet it again.
bool fails_for_every_branch(const git::GitError& error);

// One agent's part of a sync of many.
struct AgentSynced {
    std::string agent;
    SyncReport report;
};

struct BatchReport {
    std::vector<AgentSynced> agents;  // in the order given
    std::size_t pushes = 0;           // pushes of many, and syncs of one branch alone
};

// Syncs the branches of `agents` (valid ids whose worktrees exist): one push for all (in a few
// when the command line would grow too long), then each branch it left behind alone. The caller
// holds none of the agents; the steps that change a worktree take its lock, waiting at most
// `hold_patience`, and a branch whose agent is busy that long is left for the next sync
// (SyncReport::deferred). Outcomes are recorded as the branches' own syncs would record them;
// failures of one push of many count once.
BatchReport sync_many(const std::vector<std::string>& agents, const owlery::SyncSettings& settings,
                      std::chrono::milliseconds hold_patience);

}  // namespace orv::sync

namespace orv::sync {

// The agents whose branch has commits origin's copy of it lacks (or that origin has no copy of),
// from one listing of the repository's refs; in id order.
std::vector<std::string> unpushed_agents();

}  // namespace orv::sync
