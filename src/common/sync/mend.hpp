#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What earlier runs can have left in an agent's worktree, mended before anything is staged in it:
// a move of the branch a kill cut off (finished), the scratch worktree of a replay (removed), a
// rebase an older version of the library (or a person) left half-way (aborted, and where git's
// abort fails, undone by the library itself), a detached HEAD (put back on the branch, with any
// commit made on it replayed onto the branch), and the stash entries an older version's sync
// could not put back (put back by the stash's rules). Nothing is ever committed onto a detached
// HEAD or into a half-moved worktree: what cannot be mended is named, and the commit refused.
// The caller is the agent's one writer.
namespace orv::sync {

struct Mended {
    std::uint32_t ended_rebases = 0;       // leftover rebases aborted or undone (each counted once)
    bool finished_move = false;            // a move of the branch a kill cut off was completed
    bool reattached = false;               // HEAD was detached and names the branch again
    bool removed_scratch = false;          // the scratch worktree of a replay a kill cut off
    std::vector<std::string> done;         // what was mended, in words
    std::vector<std::string> still_wrong;  // what could not be, in words
};

// Mends the worktree of `branch`. Costs no git run when nothing was left. Stash entries are put
// back too unless `put_stash_back` is false (for a caller that reports each one itself).
Mended mend_worktree(std::string_view branch, const std::filesystem::path& worktree,
                     bool put_stash_back = true);

// What an earlier run left half-way in the worktree, in words, without mending it or running git
// (for a status): a move of the branch cut off, a replay's scratch worktree, a rebase, a detached
// HEAD.
std::vector<std::string> unfinished_in(std::string_view branch,
                                       const std::filesystem::path& worktree);
// The same, from the worktree's administrative directory as git::git_dir_of found it (nothing:
// it found none), for a caller that reads more of it and finds it once.
std::vector<std::string> unfinished_in_admin(std::string_view branch,
                                             const std::optional<std::filesystem::path>& admin);

// Why the worktree cannot take a commit now (HEAD not on `branch`, a rebase under way, a move of
// the branch not finished); nothing when it can. No git run.
std::optional<std::string> commit_refusal(std::string_view branch,
                                          const std::filesystem::path& worktree);

}  // namespace orv::sync
