#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/sync/decision.hpp>

// Moving an agent's branch under its worktree, and the worktree's index and files with it, so
// that a kill at any moment leaves something the next call completes: never a detached HEAD, a
// rebase in the agent's worktree or the agent's files set aside.
//
// The branch moves in one `update-ref` that checks its old value; the worktree's HEAD names the
// branch, so it moves with it. The index and files then follow in one `read-tree -m -u`, which
// keeps every file the agent changed, made or deleted and has not committed: git refuses a
// two-tree merge over such a file where the trees differ, so the merge is made towards a tree
// that has the old version of exactly those paths, and their index entries are set to the new
// version afterwards. The agent's version of such a path stays in the worktree exactly as it was
// (the agent's side wins); the branch has the remote's.
//
// Before the branch moves, a journal in the worktree's administrative directory names both
// commits. A kill after the move leaves HEAD on the new commit over an index of the old one; the
// next call finds the journal and finishes the work from wherever it stopped (each step can be
// made again), or drops the journal where the branch never moved.
namespace orv::sync {

struct BranchMove {
    std::string branch;  // "a-quill"
    std::string from;    // where the branch and the worktree's files are
    std::string to;      // where they go
    // What the policy decided to bring the branch to `to`, kept once the worktree has followed
    // (with the paths where the worktree kept the agent's uncommitted version).
    std::optional<ReplayDecision> decision;
    bool operator==(const BranchMove&) const = default;
};

// Moves the branch from `move.from` to `move.to` (failing, with nothing changed, when it is no
// longer at `move.from`) and brings the worktree along. The paths where the worktree kept the
// agent's uncommitted version come back. An error after the branch moved leaves the journal for
// the next call.
std::expected<std::vector<std::string>, git::GitError> move_branch(
    const std::filesystem::path& worktree, const BranchMove& move);

// For a worktree whose HEAD is detached at `move.from` while its branch is at `move.to`: HEAD
// names the branch again, and the worktree follows from `move.from`. The branch is not moved.
std::expected<void, git::GitError> attach_head(const std::filesystem::path& worktree,
                                               const BranchMove& move);

// Whether a move was cut off in this worktree (its journal is there); no git run. The second
// form from the worktree's administrative directory as git::git_dir_of found it.
bool has_cut_off_move(const std::filesystem::path& worktree);
bool has_cut_off_move_in(const std::filesystem::path& admin);

enum class CutOffMove {
    None,        // no journal
    Finished,    // the worktree now follows its branch
    Dropped,     // the branch never moved (or moved elsewhere since): nothing was to be done
    Unfinished,  // the worktree could not follow yet; the journal stays for the next call
};
struct CutOffOutcome {
    CutOffMove state = CutOffMove::None;
    std::optional<git::GitError> error;  // when Unfinished
};

// Completes (or drops) a move the journal says was cut off.
CutOffOutcome finish_cut_off_move(const std::filesystem::path& worktree);

// The journal's form, for tests and for repair's words.
std::string move_json(const BranchMove& move);
std::optional<BranchMove> move_from_json(std::string_view text);

}  // namespace orv::sync
