#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/platform/fs.hpp>

// What changed in an agent's worktree against its last commit, as the watch commits it: the
// files git sees changed, added (untracked, not ignored by the worktree's .gitignore) or deleted,
// and of those, the ones that have settled (nobody is writing them any more).
namespace orv::watch {

enum class ChangeKind { Changed, Added, Deleted };

struct Change {
    std::string path;  // relative to the worktree, with "/", as git names it
    ChangeKind kind = ChangeKind::Changed;
    bool operator==(const Change&) const = default;
};

// git's `status --porcelain -z` output read into changes; a rename git pairs up is the new path
// added and the old one deleted.
std::vector<Change> changes_from_status(std::string_view porcelain_z);

// The worktree's changes, from one `git status` that takes no lock (the agent's writer may be at
// work). Paths in `skipped` (the library's own files, the message file) are left out.
std::expected<std::vector<Change>, git::GitError> worktree_changes(
    const std::filesystem::path& worktree, const std::vector<std::string>& skipped);

// How each changed file looked at the last look, to tell a file that is still being written.
using Seen = std::map<std::string, platform::FileVersion>;

struct Settled {
    std::vector<Change> settled;  // nobody has written them for the quiet period
    std::vector<Change> writing;  // written within it: looked at again later
};

// Splits `changes`: a file has settled when its last modification is at least `quiet` before
// `now`, or when it is exactly as it was at the last look (`seen`, which was made at least `quiet`
// ago: a file dated in the future settles that way). A deleted file has settled. `seen` is set to
// what this look saw.
Settled split_settled(const std::filesystem::path& worktree, const std::vector<Change>& changes,
                      Seen& seen, std::chrono::system_clock::time_point now,
                      std::chrono::milliseconds quiet);

// The commit's message: what changed, by kind, a few names each ("notes.md, drafts/a.md changed;
// old.md deleted; new.md added", "a.md, b.md, c.md and 4 more changed").
std::string describe_changes(const std::vector<Change>& changes);

}  // namespace orv::watch
