#include <orv/sync/replay.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/git_lists.hpp>
#include <orv/sync/worktree_git.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using detail::git_in;
using detail::GitResult;
using detail::kLongLimit;
using detail::split;

// Adding and removing a worktree record writes what every worktree shares.
constexpr std::chrono::milliseconds kWorktreeRecordLockPatience{60000};

git::GitError failure(std::string text) {
    return git::GitError{git::NonZeroExit{std::move(text)}};
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// The records in the repository whose worktree is `dir`: git names a record after the
// directory, numbered when the name is taken, and links the two through the record's "gitdir".
std::vector<fs::path> records_of(const fs::path& dir) {
    std::vector<fs::path> records;
    const fs::path worktrees = owlery::layout_location().worktree_records();
    const std::string name = platform::path_to_utf8_lossy(dir.filename());
    std::error_code ec;
    const fs::path expected = fs::weakly_canonical(dir / ".git", ec);
    for (fs::directory_iterator it(worktrees, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!platform::path_to_utf8_lossy(it->path().filename()).starts_with(name)) {
            continue;
        }
        const auto named = platform::read_regular_file(it->path() / "gitdir", 64 << 10);
        std::error_code same;
        if (!named ||
            fs::weakly_canonical(platform::path_from_utf8(base::trim(*named)), same) == expected) {
            records.push_back(it->path());  // a record without its "gitdir" is an add cut off
        }
    }
    return records;
}

// Under the repository's lock.
bool remove_scratch(const fs::path& dir) {
    bool removed = true;
    for (const fs::path& record : records_of(dir)) {
        std::error_code ec;
        platform::remove_tree(record, ec);
        removed = removed && !ec;
    }
    std::error_code ec;
    if (platform::entry_exists(dir)) {
        platform::remove_tree(dir, ec);
    }
    return removed && !ec;
}

std::expected<void, git::GitError> add_scratch(const fs::path& dir, std::string_view onto) {
    const fs::path root = dir.parent_path();
    if (is_link(root)) {
        return std::unexpected(failure(platform::path_to_utf8_lossy(root) +
                                       " is a symbolic link: the library replays only in a "
                                       "directory of its own, and has left it untouched"));
    }
    auto lock = owlery::lock_repository(kWorktreeRecordLockPatience);
    if (!lock) {
        return std::unexpected(git::GitError{git::WaitFailed{lock.error()}});
    }
    if (!remove_scratch(dir)) {
        return std::unexpected(failure("the scratch worktree a replay left at " +
                                       platform::path_to_utf8_lossy(dir) + " cannot be removed"));
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    auto added = git::run_git({.place = git::Place::Bare,
                               .dir = owlery::seed_repo_dir(),
                               .args = {"worktree", "add", "--detach", "--quiet", "--",
                                        platform::path_to_utf8_lossy(dir), std::string(onto)},
                               .limit = kLongLimit,
                               .takes_locks = true});
    if (!added) {
        (void)remove_scratch(dir);
        return std::unexpected(added.error());
    }
    return {};
}

std::expected<std::vector<detail::UnmergedPath>, git::GitError> unmerged(const fs::path& scratch) {
    auto listed = git_in(scratch, {"ls-files", "-u", "-z"}, kLongLimit);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    return detail::unmerged_paths(*listed);
}

// Back to the last replayed commit. The scratch worktree is the library's own: nothing in it is
// anybody's work.
std::expected<void, git::GitError> drop_pick(const fs::path& scratch) {
    auto reset = git_in(scratch, {"reset", "-q", "--hard", "HEAD"}, kLongLimit);
    if (!reset) {
        return std::unexpected(reset.error());
    }
    return {};
}

std::string conflict_words(const detail::UnmergedPath& path) {
    if (path.base && path.theirs && !path.ours) {
        return "changed by the agent's commit, deleted on the remote";
    }
    if (path.base && path.ours && !path.theirs) {
        return "deleted by the agent's commit, changed on the remote";
    }
    return "changed on both sides in a way no side of a hunk settles";
}

// git's own words for the stop (without its hints, which are about a cherry-pick nobody
// continues), and the conflicts it met, which git prints on its standard output.
ReplayFailure unsettled(const git::GitError& stopped,
                        const std::vector<detail::UnmergedPath>& paths) {
    std::string text;
    if (const auto* exit = std::get_if<git::NonZeroExit>(&stopped)) {
        for (std::string_view line : split(exit->stderr_text, '\n')) {
            if (!line.starts_with("hint:")) {
                text += std::string(line) + "\n";
            }
        }
    }
    for (const detail::UnmergedPath& path : paths) {
        text += "CONFLICT: " + path.path + ": " + conflict_words(path) + "\n";
    }
    text += "the agent's commits stay as they were; the next sync tries again\n";
    ReplayFailure failed{failure(std::move(text)), {}};
    for (const detail::UnmergedPath& path : paths) {
        failed.unsettled.push_back(path.path);
    }
    return failed;
}

ReplayFailure plain(git::GitError error) {
    return ReplayFailure{std::move(error), {}};
}

// One pick. Without a strategy option first, which tells where the two sides conflict; where they
// do, again with the agent's side winning each conflicting hunk.
enum class Picked { Applied, Redundant };
std::expected<Picked, ReplayFailure> pick(const fs::path& scratch, const std::string& commit,
                                          std::set<std::string>& agent_won) {
    const auto run = [&](bool agent_wins) {
        std::vector<std::string> args = {"-c", "rerere.enabled=false", "cherry-pick",
                                         "--allow-empty", "--cleanup=verbatim"};
        if (agent_wins) {
            // "theirs" is the commit being picked: the agent's.
            args.insert(args.end(), {"-X", "theirs"});
        }
        args.push_back(commit);
        return git_in(scratch, args, kLongLimit);
    };
    std::set<std::string> conflicting;
    for (const bool agent_wins : {false, true}) {
        GitResult picked = run(agent_wins);
        if (picked) {
            agent_won.insert(conflicting.begin(), conflicting.end());
            return Picked::Applied;
        }
        if (!std::holds_alternative<git::NonZeroExit>(picked.error())) {
            return std::unexpected(plain(picked.error()));
        }
        auto left = unmerged(scratch);
        if (!left) {
            return std::unexpected(plain(left.error()));
        }
        if (left->empty()) {
            // Stopped without a conflict: the change is already there (the pick would be empty).
            if (!git_in(scratch, {"diff-index", "--cached", "--quiet", "HEAD", "--"}, kLongLimit)) {
                return std::unexpected(plain(picked.error()));
            }
            if (auto dropped = drop_pick(scratch); !dropped) {
                return std::unexpected(plain(dropped.error()));
            }
            return Picked::Redundant;
        }
        if (agent_wins) {
            return std::unexpected(unsettled(picked.error(), *left));
        }
        for (const detail::UnmergedPath& path : *left) {
            conflicting.insert(path.path);
        }
        if (auto dropped = drop_pick(scratch); !dropped) {
            return std::unexpected(plain(dropped.error()));
        }
    }
    return std::unexpected(plain(failure("unreachable")));
}

std::expected<Replayed, ReplayFailure> replay_in(const fs::path& scratch,
                                                 const std::vector<std::string>& commits) {
    std::set<std::string> agent_won;
    for (const std::string& commit : commits) {
        if (auto picked = pick(scratch, commit, agent_won); !picked) {
            return std::unexpected(picked.error());
        }
    }
    // A detached HEAD's file holds the commit's id itself: no run needed to read it.
    std::optional<std::string> tip;
    if (const std::optional<fs::path> admin = git::git_dir_of(scratch)) {
        if (const auto text = platform::read_regular_file(*admin / "HEAD", 4096)) {
            const std::string_view id = base::trim(*text);
            if (!id.starts_with("ref:") && !id.empty()) {
                tip = std::string(id);
            }
        }
    }
    if (!tip) {
        auto asked = git_in(scratch, {"rev-parse", "HEAD"}, kLongLimit);
        if (!asked) {
            return std::unexpected(plain(asked.error()));
        }
        tip = std::move(*asked);
    }
    return Replayed{std::move(*tip), std::vector<std::string>(agent_won.begin(), agent_won.end())};
}

}  // namespace

// Nothing is created here: a status asks where the scratch worktree is.
fs::path scratch_dir(std::string_view branch) {
    return owlery::layout_location().replay_scratch(branch);
}

bool has_scratch(std::string_view branch) {
    return platform::entry_exists(scratch_dir(branch));
}

bool clear_scratch(std::string_view branch) {
    const fs::path dir = scratch_dir(branch);
    if (is_link(dir.parent_path())) {
        return false;
    }
    auto lock = owlery::lock_repository(kWorktreeRecordLockPatience);
    return lock && remove_scratch(dir);
}

std::expected<std::vector<std::string>, git::GitError> commits_to_replay(
    const fs::path& dir, std::string_view onto, std::string_view tip,
    std::optional<std::string> excluded) {
    std::vector<std::string> args = {"rev-list",
                                     "--reverse",
                                     "--topo-order",
                                     "--no-merges",
                                     "--cherry-pick",
                                     "--right-only",
                                     std::string(onto) + "..." + std::string(tip)};
    if (excluded) {
        args.push_back("^" + *excluded);
    }
    args.push_back("--");
    auto listed = git_in(dir, args, kLongLimit);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<std::string> commits;
    for (std::string_view line : split(*listed, '\n')) {
        if (!base::trim(line).empty()) {
            commits.emplace_back(base::trim(line));
        }
    }
    return commits;
}

std::expected<Replayed, ReplayFailure> replay_onto(std::string_view branch, std::string_view onto,
                                                   const std::vector<std::string>& commits) {
    if (commits.empty()) {
        return Replayed{std::string(onto), {}};
    }
    const fs::path scratch = scratch_dir(branch);
    if (auto added = add_scratch(scratch, onto); !added) {
        return std::unexpected(plain(added.error()));
    }
    auto replayed = replay_in(scratch, commits);
    (void)clear_scratch(branch);
    return replayed;
}

}  // namespace orv::sync
