/*
 * Brings an agent's worktree back to its normal state after something was cut off: no scratch
 * worktree, no half-made move, no rebase under way, HEAD on the agent's branch. mend_worktree
 * takes these in that order and gathers in Mended what it did and what is still wrong; a step that
 * fails does not stop the ones after it, except that stash entries are put back only when nothing
 * is wrong. unfinished_in and commit_refusal look for the same leftovers but change nothing.
 */
#include <orv/sync/mend.hpp>

#include <set>
#include <system_error>

#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/follow.hpp>
#include <orv/sync/git_lists.hpp>
#include <orv/sync/head.hpp>
#include <orv/sync/replay.hpp>
#include <orv/sync/stash.hpp>
#include <orv/sync/worktree_git.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using detail::ChangedPath;
using detail::git_in;
using detail::GitResult;
using detail::kLongLimit;
using detail::kQuickLimit;

std::optional<std::string> commit_named(const fs::path& worktree, const std::string& name) {
    // The "^{commit}" suffix makes git follow a tag to its commit and refuse any other object. A
    // failed run gives nothing, just as an unknown name does.
    auto found =
        git_in(worktree, {"rev-parse", "--verify", "-q", "--end-of-options", name + "^{commit}"},
               kLongLimit);
    if (!found || found->empty()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<std::string> state_file(const fs::path& state, const char* name) {
    const auto text = platform::read_regular_file(state / name, 4096);
    if (!text) {
        return std::nullopt;
    }
    const std::string_view trimmed = base::trim(*text);
    // An empty file counts as a missing one, so callers never get an empty name or id.
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

bool is_ancestor(const fs::path& worktree, const std::string& older, const std::string& newer) {
    // The answer is git's exit status, so a run that fails for another reason reads as "no" as
    // well. A commit counts as its own ancestor.
    return git_in(worktree, {"merge-base", "--is-ancestor", older, newer}, kLongLimit).has_value();
}

std::string words(const git::GitError& error) {
    return std::string(base::trim(git::message(error)));
}

// What a stopped pick left in the index goes back to HEAD's version: unmerged paths (the file
// holds git's conflict markers) and paths the pick staged whose file is just what it staged, both
// in the index and the file; a staged path whose file was changed since keeps the file. What the
// agent had uncommitted was in the stash while the older version's rebase ran.
std::expected<void, git::GitError> take_back_the_pick(const fs::path& worktree,
                                                      const std::string& head) {
    auto unmerged = git_in(worktree, {"ls-files", "-u", "-z"}, kLongLimit);
    auto staged =
        git_in(worktree,
               {"diff-index", "--cached", "-z", "--raw", "--no-renames", "--no-abbrev", head, "--"},
               kLongLimit);
    auto dirty = git_in(
        worktree, {"diff-files", "-z", "--raw", "--no-renames", "--no-abbrev", "--"}, kLongLimit);
    // All three lists are taken before anything is restored, since restoring would change what
    // they say; when one fails, the index and files are untouched.
    if (!unmerged || !staged || !dirty) {
        return std::unexpected(!unmerged ? unmerged.error()
                                         : (!staged ? staged.error() : dirty.error()));
    }
    // Paths whose file differs from the index, that is, changed after the pick staged them.
    std::set<std::string> edited;
    for (const ChangedPath& change : detail::raw_changes(*dirty)) {
        edited.insert(change.path);
    }
    std::set<std::string> both;
    std::vector<std::string> index_only;
    for (const detail::UnmergedPath& path : detail::unmerged_paths(*unmerged)) {
        both.insert(path.path);
    }
    for (const ChangedPath& change : detail::raw_changes(*staged)) {
        // An unmerged path can be listed among the staged changes too, and it is already due for a
        // full restore.
        if (both.contains(change.path)) {
            continue;
        }
        if (edited.contains(change.path)) {
            // For example, the pick staged a.txt and the file was edited afterwards: only the
            // index entry goes back to HEAD, and the edit stays in the file as an uncommitted
            // change. Had the file not been edited, both would go back.
            index_only.push_back(change.path);
        } else {
            both.insert(change.path);
        }
    }
    const auto restore = [&](std::vector<std::string> paths, bool worktree_too) -> GitResult {
        // `git restore` refuses to run without a path, so an empty list is a success without a
        // run.
        if (paths.empty()) {
            return std::string();
        }
        // With literal pathspecs a file really named "*.txt" restores only itself, not each file
        // the pattern would match.
        std::vector<std::string> args = {"--literal-pathspecs", "restore", "--source=" + head,
                                         "--staged"};
        if (worktree_too) {
            args.push_back("--worktree");
        }
        // The paths go through standard input, so their number is not bound by the length of a
        // command line.
        args.insert(args.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
        return git_in(worktree, args, kLongLimit, detail::nul_joined(paths));
    };
    // The index-only restore runs only if the full one succeeded; the first error is the one
    // returned.
    auto restored =
        base::and_then(restore(std::vector<std::string>(both.begin(), both.end()), true),
                       [&](const std::string&) { return restore(index_only, false); });
    if (!restored) {
        return std::unexpected(restored.error());
    }
    return {};
}

// A rebase git's abort could not end. Its autostash (a person's `rebase --autostash`) goes into
// the stash, where nothing of it is lost; the state goes; the branch goes back to where the
// rebase started (a finished rebase's copies are left to history, its originals are all there),
// and HEAD is put back on it (mend_detached_head).
std::expected<void, std::string> undo_rebase(std::string_view branch, const fs::path& worktree,
                                             const fs::path& state, Mended& mended) {
    // The rebase's own record of its branch wins over the caller's name: "refs/heads/a-quill"
    // gives "a-quill". A rebase begun on a detached HEAD records no such ref, and the caller's
    // branch stands.
    std::string target_branch(branch);
    if (const auto head_name = state_file(state, "head-name");
        head_name && head_name->starts_with("refs/heads/")) {
        target_branch = head_name->substr(std::string_view("refs/heads/").size());
    }
    // HEAD and the starting commit are resolved now because "orig-head" lies in the state
    // directory, which is removed further down.
    const std::optional<std::string> head = commit_named(worktree, "HEAD");
    const std::optional<std::string> orig =
        state_file(state, "orig-head").and_then([&](const std::string& id) {
            return commit_named(worktree, id);
        });
    if (head) {
        if (auto taken = take_back_the_pick(worktree, *head); !taken) {
            return std::unexpected("what the stopped rebase left in the index: " +
                                   words(taken.error()));
        }
    }
    // This has to come before the state is removed: the file there names the autostash commit, and
    // once it is gone nothing here could find that commit. A failure returns with the state still
    // in place, so the next call can try again.
    if (const auto autostash = state_file(state, "autostash")) {
        if (!git_in(worktree,
                    {"stash", "store", "-m", "autostash of a rebase orv undid", *autostash},
                    kLongLimit)) {
            return std::unexpected(std::string("its autostash could not be kept in the stash"));
        }
    }
    std::error_code ec;
    platform::remove_tree(state, ec);
    if (ec) {
        return std::unexpected("its state " + platform::path_to_utf8_lossy(state) +
                               " cannot be removed: " + ec.message());
    }
    // These files lie beside the state directory, not in it, so they outlive its removal. Most may
    // well be absent, and a failure to remove one does not stop the undoing.
    if (const std::optional<fs::path> admin = git::git_dir_of(worktree)) {
        for (const char* leftover :
             {"REBASE_HEAD", "AUTO_MERGE", "MERGE_MSG", "CHERRY_PICK_HEAD"}) {
            fs::remove(*admin / leftover, ec);
        }
    }
    // Read afresh because a rebase moves its branch only at its end: the tip may be the starting
    // commit still, or already the rewritten copies.
    const std::optional<std::string> tip = commit_named(worktree, "refs/heads/" + target_branch);
    // The branch goes back only where it no longer contains its starting commit. If it started at
    // B and now ends at a copy B' on another base, B is not an ancestor of B' and the branch
    // returns to B. If it is still at B, or has commits on top of B, it is left alone.
    if (orig && tip && *orig != *tip && !is_ancestor(worktree, *orig, *tip)) {
        // When HEAD names this branch, changing the ref alone would leave the index and files on
        // the old commit, so move_branch takes them along. Otherwise they do not depend on the
        // ref, and a plain update-ref that checks the old tip will do.
        if (head_branch(worktree) == target_branch) {
            // HEAD names the branch: the worktree goes back with it.
            if (auto moved = move_branch(worktree, {target_branch, *tip, *orig, std::nullopt});
                !moved) {
                return std::unexpected("the branch could not go back to " + *orig + ": " +
                                       words(moved.error()));
            }
        } else if (!git_in(worktree, {"update-ref", "refs/heads/" + target_branch, *orig, *tip},
                           kLongLimit)) {
            return std::unexpected("the branch could not go back to " + *orig);
        }
    } else if (!tip && orig) {
        (void)git_in(worktree, {"update-ref", "refs/heads/" + target_branch, *orig, ""},
                     kLongLimit);
    }
    // HEAD may still be detached here; mend_worktree sees to that once the state directory is
    // gone.
    mended.done.push_back("undid a rebase git could not abort");
    return {};
}

// HEAD detached (or on another branch) while the worktree is the agent's: back on the branch. A
// commit made on the detached HEAD that the branch and the remote lack is replayed onto the
// branch first, so that nothing committed is left on no branch.
std::expected<void, std::string> mend_detached_head(std::string_view branch,
                                                    const fs::path& worktree, Mended& mended) {
    const std::string name(branch);
    const std::optional<std::string> head = commit_named(worktree, "HEAD");
    std::optional<std::string> tip = commit_named(worktree, "refs/heads/" + name);
    if (!head) {
        return std::unexpected(std::string("HEAD names no commit"));
    }
    // A missing branch is made again at HEAD's commit. Tip and HEAD are then equal, so the search
    // for a target below is skipped and only attaching is left.
    if (!tip) {
        if (!git_in(worktree, {"update-ref", "refs/heads/" + name, *head, ""}, kLongLimit)) {
            return std::unexpected("the branch " + name + " could not be made again");
        }
        tip = head;
    }
    // Where the branch ends up depends on how the two relate. HEAD at or behind the tip: the
    // branch stays. HEAD ahead of it, say C on top of tip B: the branch goes forward to C.
    // Diverged, say D and tip B both made on A: D is replayed onto B, and the branch goes to the
    // copy.
    std::string target = *tip;
    if (*head != *tip && !is_ancestor(worktree, *head, *tip)) {
        if (is_ancestor(worktree, *tip, *head)) {
            target = *head;
        } else {
            const std::string remote = "refs/remotes/origin/" + name;
            // The remote's copy of the branch is passed only if it resolves to a commit; a branch
            // that was never pushed has none.
            auto orphans = commits_to_replay(
                worktree, *tip, *head,
                commit_named(worktree, remote) ? std::optional<std::string>(remote) : std::nullopt);
            if (!orphans) {
                return std::unexpected("the commits on the detached HEAD: " +
                                       words(orphans.error()));
            }
            auto replayed = replay_onto(branch, *tip, *orphans);
            if (!replayed) {
                return std::unexpected(
                    "the commits on the detached HEAD could not be replayed onto " + name + ": " +
                    words(replayed.error().error));
            }
            target = replayed->tip;
        }
        // The old tip is given as the expected value, so if another process moved the branch
        // meanwhile, the update fails and HEAD is left as it was.
        if (target != *tip &&
            !git_in(worktree, {"update-ref", "refs/heads/" + name, target, *tip}, kLongLimit)) {
            return std::unexpected("the branch " + name + " could not take the detached commits");
        }
    }
    // The move starts from HEAD's commit, not from the branch's old tip, because the index and
    // files belong to the commit HEAD was detached at.
    if (auto attached = attach_head(worktree, {name, *head, target, std::nullopt}); !attached) {
        return std::unexpected("HEAD could not be put back on " + name + ": " +
                               words(attached.error()));
    }
    // Reached only after the branch contains or has taken over the detached work, so leaving the
    // detached HEAD strands no commit that was to be kept.
    mended.done.push_back("put HEAD back on " + name);
    return {};
}

void end_rebase(std::string_view branch, const fs::path& worktree, Mended& mended) {
    const std::optional<fs::path> state = rebase_state_dir(worktree);
    if (!state) {
        return;
    }
    // Counted as soon as a rebase is found, whether or not it can then be ended.
    ++mended.ended_rebases;
    (void)git_in(worktree, {"rebase", "--abort"}, kQuickLimit);
    // The abort's own result is ignored; what is left on disk decides. State gone and HEAD on a
    // branch means it worked. State still there goes to undo_rebase. State gone with HEAD detached
    // is reported by neither path here and falls to mend_worktree's check of HEAD.
    const std::optional<fs::path> left = rebase_state_dir(worktree);
    if (!left && head_branch(worktree)) {
        mended.done.push_back("aborted an unfinished rebase");
        return;
    }
    if (left) {
        if (auto undone = undo_rebase(branch, worktree, *left, mended); !undone) {
            mended.still_wrong.push_back("an unfinished rebase: " + undone.error());
        }
    }
}

}  // namespace

Mended mend_worktree(std::string_view branch, const fs::path& worktree, bool put_stash_back) {
    Mended mended;
    if (has_scratch(branch)) {
        if (clear_scratch(branch)) {
            mended.done.push_back("removed the scratch worktree of a replay a kill cut off");
        } else {
            mended.still_wrong.push_back("the scratch worktree of a replay at " +
                                         platform::path_to_utf8_lossy(scratch_dir(branch)) +
                                         " cannot be removed");
        }
    }
    // A move that was dropped adds to neither list, since the worktree had nothing to follow.
    if (has_cut_off_move(worktree)) {
        const CutOffOutcome finished = finish_cut_off_move(worktree);
        if (finished.state == CutOffMove::Unfinished) {
            mended.still_wrong.push_back(
                "a move of the branch was cut off, and the worktree cannot follow it yet: " +
                words(*finished.error));
        } else if (finished.state == CutOffMove::Finished) {
            mended.done.push_back("finished a move of the branch a kill cut off");
        }
    }
    end_rebase(branch, worktree, mended);
    // HEAD is normally detached while a rebase runs, so it is mended only once no rebase state is
    // left. A detached HEAD yields no name and so differs from the branch, just as another
    // branch's name does.
    if (!rebase_state_dir(worktree) && head_branch(worktree) != branch) {
        if (auto attached = mend_detached_head(branch, worktree, mended); !attached) {
            mended.still_wrong.push_back(attached.error());
        }
    }
    // Entries go back only onto a worktree with nothing left wrong, so that they do not land on
    // top of a half-mended index. The stash is shared by the worktrees, hence the selection by
    // branch.
    if (put_stash_back && mended.still_wrong.empty() && stash_has_entries(worktree)) {
        for (const StashEntry& entry : leftover_entries(worktree, branch)) {
            if (restore_entry(worktree, entry)) {
                mended.done.push_back("put back stash entry " + entry.commit);
            }
        }
    }
    return mended;
}

std::vector<std::string> unfinished_in(std::string_view branch, const fs::path& worktree) {
    return unfinished_in_admin(branch, git::git_dir_of(worktree));
}

std::vector<std::string> unfinished_in_admin(std::string_view branch,
                                             const std::optional<fs::path>& admin) {
    // Without an administrative directory the move and the rebase cannot be looked for, and HEAD
    // is reported as not on the branch.
    std::vector<std::string> found;
    if (admin && has_cut_off_move_in(*admin)) {
        found.push_back("a move of the branch a kill cut off before the worktree followed");
    }
    if (has_scratch(branch)) {
        found.push_back("the scratch worktree of a replay a kill cut off");
    }
    // A rebase hides the report on HEAD, because a detached HEAD is part of the rebase and not a
    // second problem.
    if (admin && rebase_state_in(*admin)) {
        found.push_back("an unfinished rebase");
    } else if ((admin ? head_branch_in(*admin) : std::nullopt) != branch) {
        found.push_back("HEAD is not on " + std::string(branch));
    }
    return found;
}

std::optional<std::string> commit_refusal(std::string_view branch, const fs::path& worktree) {
    // Asked before HEAD is compared, so that a rebase, which detaches HEAD, is named as the cause.
    if (rebase_state_dir(worktree)) {
        return "a rebase is under way in " + platform::path_to_utf8_lossy(worktree);
    }
    // In this state HEAD may already be on the new commit while the index holds the old one's
    // tree; a commit made now would take back what the new commit brought.
    if (has_cut_off_move(worktree)) {
        return "the worktree " + platform::path_to_utf8_lossy(worktree) +
               " has not yet followed a move of its branch";
    }
    if (head_branch(worktree) != branch) {
        return "HEAD of " + platform::path_to_utf8_lossy(worktree) + " is not on " +
               std::string(branch);
    }
    return std::nullopt;
}

}  // namespace orv::sync
