#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>

// Replaying an agent's commits onto the remote's, away from the agent's worktree: in a scratch
// worktree of the home's repository of its own (one per branch, detached), which the agent's
// files never see. Each commit is picked as `git rebase -X theirs` would replay it: the agent's
// side wins a conflicting hunk, a commit whose change the remote already has is dropped, and a
// conflict that no side of a hunk settles (a file changed on one side and deleted on the other)
// ends the replay with nothing of it kept. The scratch worktree is removed after each replay, and
// the next replay removes one that a kill left.
namespace orv::sync {

struct Replayed {
    std::string tip;  // the last replayed commit (the base itself when nothing was replayed)
    // Paths where a hunk of the agent's replaced a conflicting one of the base's.
    std::vector<std::string> agent_won;
};

// The commits of `tip` a replay onto `onto` takes, oldest first: those `onto` lacks, merges left
// out and any whose change `onto` already has (as `git rebase` chooses them), and none that
// `excluded` (a ref, when given) has. Asked in `dir`.
std::expected<std::vector<std::string>, git::GitError> commits_to_replay(
    const std::filesystem::path& dir, std::string_view onto, std::string_view tip,
    std::optional<std::string> excluded = std::nullopt);

struct ReplayFailure {
    git::GitError error;  // what stopped it, in git's words (and the conflicts, where it met one)
    std::vector<std::string> unsettled;  // the paths of a conflict no side of a hunk settles
};

// Replays `commits` onto `onto` in the scratch worktree of `branch`.
std::expected<Replayed, ReplayFailure> replay_onto(std::string_view branch, std::string_view onto,
                                                   const std::vector<std::string>& commits);

// Where the scratch worktree of `branch` lies: <tracked>/.replay/<branch>.scratch (a name no
// agent's worktree can have, so git never has to number the record of one of them).
std::filesystem::path scratch_dir(std::string_view branch);

// Whether a replay of `branch` left its scratch worktree (a kill); no git run.
bool has_scratch(std::string_view branch);
// Removes the scratch worktree of `branch` and its record in the repository, if there is one.
// False when something of it could not be removed (or the repository's lock not had).
bool clear_scratch(std::string_view branch);

}  // namespace orv::sync
