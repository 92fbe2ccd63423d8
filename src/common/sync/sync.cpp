#include "common/sync/sync.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "common/git/clock.hpp"
#include "common/git/identity.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/bookkeeping.hpp"
#include "platform/fs.hpp"

namespace orv::sync {

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

using GitResult = std::expected<std::string, git::GitError>;

// Local bookkeeping commands answer at once; anything that may touch the remote or rewrite the
// worktree gets longer.
constexpr std::chrono::milliseconds kQuickLimit = 5s;
constexpr std::chrono::milliseconds kLongLimit = 30s;

constexpr std::string_view kRemote = "origin";

GitResult git_in(const fs::path& worktree, std::initializer_list<std::string_view> args,
                 std::chrono::milliseconds limit) {
    return git::run_git_in(worktree, args, std::nullopt, limit);
}

GitResult git_in(const fs::path& worktree, std::span<const std::string> args,
                 std::chrono::milliseconds limit) {
    return git::run_git_in(worktree, args, std::nullopt, limit);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

// git itself says where this worktree keeps the state of a rebase, whatever the layout (a linked
// worktree's ".git" file names its administrative directory, relatively or not); either
// directory being there means a rebase was left unfinished. A worktree git cannot read has none.
bool rebase_in_progress(const fs::path& worktree) {
    auto paths =
        git_in(worktree, {"rev-parse", "--git-path", "rebase-merge", "--git-path", "rebase-apply"},
               kQuickLimit);
    if (!paths) {
        return false;
    }
    for (std::string_view line : split(*paths, '\n')) {
        line = base::trim(line);
        if (line.empty()) {
            continue;
        }
        const fs::path named = platform::path_from_utf8(line);
        // A relative answer is relative to the directory git ran in.
        if (platform::entry_exists(named.is_absolute() ? named : worktree / named)) {
            return true;
        }
    }
    return false;
}

bool lists_origin(std::string_view remotes) {
    for (std::string_view line : split(remotes, '\n')) {
        if (base::trim(line) == kRemote) {
            return true;
        }
    }
    return false;
}

// ---- the stash this sync makes, and putting it back ---------------------------------------
//
// The rebase needs a clean worktree, so the agent's uncommitted and untracked files are stashed
// first, and they must be back in the worktree afterwards or every sync would make them vanish.
// refs/stash is shared by every worktree of the bare repository: a blind "stash pop" could take
// another agent's entry (or this agent's entry of an earlier sync that could not be restored).
// So the entry is identified by its commit id, and dropped only once it was restored in full;
// an entry that cannot be restored stays in the stash, where nothing of it is lost.

struct StashEntry {
    std::string commit;
    // The commit holding the untracked files, when the stash took any.
    std::optional<std::string> untracked;
};

// The commit refs/stash names, or empty text when there is no stash.
std::expected<std::string, git::GitError> stash_top(const fs::path& worktree) {
    return git_in(worktree, {"for-each-ref", "--format=%(objectname)", "refs/stash"}, kLongLimit);
}

// The entry on top of the stash, when this sync has just put it there: it is new, and it was
// made on top of this worktree's HEAD (a stash pushed at the same moment from another worktree
// sits on that worktree's own commit). Anything uncertain answers nothing: the entry then stays
// in the stash, which loses nothing.
std::optional<StashEntry> entry_made_here(const fs::path& worktree, std::string_view before) {
    auto listed =
        git_in(worktree, {"rev-list", "--no-walk=unsorted", "--parents", "HEAD", "refs/stash"},
               kLongLimit);
    if (!listed) {
        return std::nullopt;
    }
    const std::vector<std::string_view> lines = split(*listed, '\n');
    if (lines.size() != 2) {
        return std::nullopt;
    }
    const std::vector<std::string_view> head = split(base::trim(lines[0]), ' ');
    const std::vector<std::string_view> stash = split(base::trim(lines[1]), ' ');
    if (head.empty() || stash.size() < 2 || stash[0] == before || stash[1] != head[0]) {
        return std::nullopt;
    }
    StashEntry entry{std::string(stash[0]), std::nullopt};
    if (stash.size() >= 4) {
        entry.untracked = std::string(stash[3]);
    }
    return entry;
}

std::optional<StashEntry> stash_local_changes(const fs::path& worktree) {
    auto before = stash_top(worktree);
    // The stash writes commits: the library's own, like the payload commits they stand on.
    (void)git_in(worktree, {"stash", "push", "--include-untracked"}, kLongLimit);
    if (!before) {
        return std::nullopt;
    }
    return entry_made_here(worktree, *before);
}

// The untracked files an entry holds, relative to the worktree.
std::optional<std::vector<fs::path>> untracked_files(const fs::path& worktree,
                                                     const StashEntry& entry) {
    if (!entry.untracked) {
        return std::vector<fs::path>{};
    }
    auto listed =
        git_in(worktree, {"ls-tree", "-r", "-z", "--name-only", *entry.untracked}, kLongLimit);
    if (!listed) {
        return std::nullopt;
    }
    std::vector<fs::path> files;
    for (std::string_view name : split(*listed, '\0')) {
        if (!name.empty()) {
            files.push_back(platform::path_from_utf8(name));
        }
    }
    return files;
}

bool any_exists(const fs::path& worktree, const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        if (platform::entry_exists(worktree / file)) {
            return true;
        }
    }
    return false;
}

// Takes back what a failed apply left: git applies the tracked changes (conflict markers
// included) before it refuses to write an untracked file, and leaves a conflicting merge half
// done. The worktree was clean before the apply and everything of the entry is still in the
// stash, so going back to HEAD and removing the untracked files (none of which existed before
// the apply) discards nothing but the half-applied copy.
void undo_partial_apply(const fs::path& worktree, const std::vector<fs::path>& untracked) {
    (void)git_in(worktree, {"reset", "--hard", "-q", "HEAD"}, kLongLimit);
    for (const fs::path& file : untracked) {
        std::error_code ignored;
        fs::remove(worktree / file, ignored);
    }
}

void drop_entry(const fs::path& worktree, const std::string& commit) {
    auto listed = git_in(worktree, {"stash", "list", "--format=%H"}, kLongLimit);
    if (!listed) {
        return;
    }
    const std::vector<std::string_view> commits = split(*listed, '\n');
    for (std::size_t index = 0; index < commits.size(); ++index) {
        if (base::trim(commits[index]) == commit) {
            const std::string name = "stash@{" + std::to_string(index) + "}";
            (void)git_in(worktree, {"stash", "drop", "-q", name}, kLongLimit);
            return;
        }
    }
}

void restore_entry(const fs::path& worktree, const StashEntry& entry) {
    // A rebase stopped half-way owns the index, and the next sync aborts it by resetting to the
    // old head, which would throw away whatever is applied now. The entry waits in the stash.
    if (rebase_in_progress(worktree)) {
        return;
    }
    // Untracked files of the entry that are in the way now (a tracked file the rebase brought in
    // under the same name, say): git would apply half of the entry before refusing.
    const auto untracked = untracked_files(worktree, entry);
    if (!untracked || any_exists(worktree, *untracked)) {
        return;
    }
    // With the agent's side winning the rebase, a conflict here means the remote changed lines
    // the agent is still editing; merging that is the agent's business, so the entry is kept.
    if (!git_in(worktree, {"stash", "apply", "--index", entry.commit}, kLongLimit)) {
        undo_partial_apply(worktree, *untracked);
        return;
    }
    drop_entry(worktree, entry.commit);
}

std::expected<void, git::GitError> fetch_and_rebase(std::string_view branch,
                                                    const fs::path& worktree) {
    // A branch the remote does not have yet ends the step here; the push creates it.
    if (auto fetched = git_in(worktree, git::for_remote({"fetch", kRemote, branch}), kLongLimit);
        !fetched) {
        return std::unexpected(fetched.error());
    }
    // "theirs" is the side being replayed: the agent's own commits win a conflicting hunk.
    const std::string upstream = std::string(kRemote) + "/" + std::string(branch);
    const GitResult rebased = git_in(worktree, {"rebase", "-X", "theirs", upstream}, kLongLimit);
    record_sync_outcome(rebased);
    if (!rebased) {
        return std::unexpected(rebased.error());
    }
    return {};
}

}  // namespace

void ensure_origin_remote(const fs::path& worktree) {
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (settings.state != owlery::SyncState::Enabled || !settings.remote_url) {
        return;
    }
    // An existing origin is left alone, even one that points elsewhere: re-pointing it is the
    // user's call.
    if (auto remotes = git_in(worktree, {"remote"}, kQuickLimit);
        remotes && lists_origin(*remotes)) {
        return;
    }
    // "--": a remote_url that begins with "-" is a URL, never an option of git.
    (void)git_in(worktree, {"remote", "add", "--", kRemote, *settings.remote_url}, kQuickLimit);
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (settings.state != owlery::SyncState::Enabled) {
        return;
    }
    // Both texts have the fixed form of now_rfc3339, so bytes order them like the instants.
    if (settings.next_retry_after_ts && git::now_rfc3339() < *settings.next_retry_after_ts) {
        return;
    }
    (void)rebase_onto_remote(branch, worktree);
    (void)push_branch(branch, worktree);
}

std::expected<void, git::GitError> rebase_onto_remote(std::string_view branch,
                                                      const fs::path& worktree) {
    (void)abort_unfinished_rebase(worktree);
    const std::optional<StashEntry> stashed = stash_local_changes(worktree);
    auto rebased = fetch_and_rebase(branch, worktree);
    // Whatever the fetch and the rebase did, the agent's files go back where they were.
    if (stashed) {
        restore_entry(worktree, *stashed);
    }
    return rebased;
}

std::expected<void, git::GitError> push_branch(std::string_view branch, const fs::path& worktree) {
    const GitResult pushed =
        git_in(worktree, git::for_remote({"push", kRemote, branch}), kLongLimit);
    record_sync_outcome(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    return {};
}

bool abort_unfinished_rebase(const fs::path& worktree) {
    if (!rebase_in_progress(worktree)) {
        return false;
    }
    // Counted even when the abort itself fails: the leftover was found either way.
    (void)git_in(worktree, {"rebase", "--abort"}, kQuickLimit);
    record_aborted_rebase();
    return true;
}

}  // namespace orv::sync
