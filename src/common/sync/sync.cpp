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
#include "common/owlery/home.hpp"
#include "common/owlery/locks.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/bookkeeping.hpp"
#include "common/sync/housekeeping.hpp"
#include "common/sync/stash.hpp"
#include "common/sync/worktree_git.hpp"
#include "platform/fs.hpp"

namespace orv::sync {

namespace {

namespace fs = std::filesystem;

using detail::git_in;
using detail::GitResult;
using detail::kLongLimit;
using detail::kQuickLimit;
using detail::split;

constexpr std::string_view kRemote = "origin";

// Wiring the remote writes the configuration every worktree shares.
constexpr std::chrono::milliseconds kRepositoryLockPatience{60000};

// What git says about the worktree's leftovers, asked in one run: where it keeps the state of a
// rebase (a linked worktree's ".git" file names its administrative directory, relatively or not)
// and the stash's log, which exists exactly when the stash holds entries.
struct Leftovers {
    bool rebase_in_progress = false;
    bool stash_has_entries = false;
};

Leftovers look_for_leftovers(const fs::path& worktree) {
    auto paths = git_in(worktree,
                        {"rev-parse", "--git-path", "rebase-merge", "--git-path", "rebase-apply",
                         "--git-path", "logs/refs/stash"},
                        kQuickLimit);
    Leftovers found;
    if (!paths) {
        return found;  // a worktree git cannot read has no leftovers of ours
    }
    const std::vector<std::string_view> lines = split(*paths, '\n');
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i) {
        const fs::path named = platform::path_from_utf8(base::trim(lines[i]));
        // A relative answer is relative to the directory git ran in.
        if (named.empty() ||
            !platform::entry_exists(named.is_absolute() ? named : worktree / named)) {
            continue;
        }
        (i < 2 ? found.rebase_in_progress : found.stash_has_entries) = true;
    }
    return found;
}

bool lists_origin(std::string_view remotes) {
    for (std::string_view line : split(remotes, '\n')) {
        if (base::trim(line) == kRemote) {
            return true;
        }
    }
    return false;
}

// A "url" setting line of a configuration section: the key (whose case git ignores), then "=".
bool is_url_setting(std::string_view line) {
    constexpr std::string_view kKey = "url";
    if (line.size() < kKey.size() || base::ascii_lower(line.substr(0, kKey.size())) != kKey) {
        return false;
    }
    return base::trim(line.substr(kKey.size())).starts_with('=');
}

// Whether the tracked repository's configuration (which every worktree shares) gives origin a
// url, read from the file instead of asking git on every commit. Only a yes is trusted, and only
// a url makes one: git lists no remote for a section header that holds nothing, so that header
// alone must not keep origin from being added. Anything else (a section without a url, one
// written in another form, an unreadable file) goes on to ask git.
bool configuration_names_origin() {
    const auto config = platform::read_regular_file(owlery::seed_repo_dir() / "config", 1 << 20);
    if (!config) {
        return false;
    }
    bool in_origin = false;
    for (std::string_view line : split(*config, '\n')) {
        const std::string_view text = base::trim(line);
        if (text.starts_with('[')) {
            in_origin = text == "[remote \"origin\"]";
        } else if (in_origin && is_url_setting(text)) {
            return true;
        }
    }
    return false;
}

// Entries an earlier sync of this branch left in the stash (it was killed before it could put
// them back, or they could not be put back then) go back first, by the same rules.
void restore_leftover_entries(std::string_view branch, const fs::path& worktree) {
    for (const StashEntry& entry : leftover_entries(worktree, branch)) {
        (void)restore_entry(worktree, entry);
    }
}

// Whether the branch as fetched from the remote is already part of HEAD: then a rebase onto it
// has nothing to replay and would leave HEAD as it is.
bool remote_contained_in_head(std::string_view branch, const fs::path& worktree) {
    const std::string upstream = "refs/remotes/" + std::string(kRemote) + "/" + std::string(branch);
    return git_in(worktree, {"merge-base", "--is-ancestor", upstream, "HEAD"}, kLongLimit)
        .has_value();
}

// The rebase proper, with the agent's files set aside around it. Whatever the rebase did, the
// files go back where they were, unless it stopped half-way: the next sync aborts that rebase by
// resetting to the old head, which would throw away whatever was put back meanwhile, so the entry
// waits in the stash for that sync.
GitResult stash_and_rebase(std::string_view branch, const fs::path& worktree) {
    const std::optional<StashEntry> stashed = stash_for_sync(worktree, branch);
    // "theirs" is the side being replayed: the agent's own commits win a conflicting hunk.
    const std::string upstream = std::string(kRemote) + "/" + std::string(branch);
    GitResult rebased = git_in(worktree, {"rebase", "-X", "theirs", upstream}, kLongLimit);
    if (stashed && !look_for_leftovers(worktree).rebase_in_progress) {
        (void)restore_entry(worktree, *stashed);
    }
    return rebased;
}

void abort_rebase(const fs::path& worktree) {
    // Counted even when the abort itself fails: the leftover was found either way.
    (void)git_in(worktree, {"rebase", "--abort"}, kQuickLimit);
    record_aborted_rebase();
}

}  // namespace

// Whether the back-off window has passed: the retry time is compared as the instant it names.
// One that names none ("tomorrow", a month 13) would hold the sync back for good if compared as
// text; it is due, and the outcome of this sync replaces it.
bool retry_is_due(std::string_view retry_after) {
    const auto retry = git::parse_rfc3339(retry_after);
    if (!retry) {
        return true;
    }
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) >= *retry;
}

void ensure_origin_remote(const fs::path& worktree) {
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (settings.state != owlery::SyncState::Enabled || !settings.remote_url) {
        return;
    }
    // An existing origin is left alone, even one that points elsewhere: re-pointing it is the
    // user's call.
    if (configuration_names_origin()) {
        return;
    }
    auto lock = owlery::lock_repository(kRepositoryLockPatience);
    if (!lock) {
        return;
    }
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
    if (settings.next_retry_after_ts && !retry_is_due(*settings.next_retry_after_ts)) {
        return;
    }
    (void)sync_now(branch, worktree);
}

std::expected<void, git::GitError> rebase_onto_remote(std::string_view branch,
                                                      const fs::path& worktree) {
    const Leftovers leftovers = look_for_leftovers(worktree);
    if (leftovers.rebase_in_progress) {
        abort_rebase(worktree);
    }
    if (leftovers.stash_has_entries) {
        restore_leftover_entries(branch, worktree);
    }
    // A fetch never touches the worktree. A branch the remote does not have yet ends the step
    // here, unrecorded; the push creates it.
    if (auto fetched = git_in(worktree, git::for_remote({"fetch", kRemote, branch}), kLongLimit);
        !fetched) {
        return std::unexpected(fetched.error());
    }
    // Only a remote with commits that HEAD lacks needs a rebase, and only a rebase needs the
    // worktree set aside. Otherwise the rebase would replay nothing and succeed: it is recorded
    // as the success it stands for, and the agent's files never leave the worktree.
    const GitResult rebased = remote_contained_in_head(branch, worktree)
                                  ? GitResult(std::string())
                                  : stash_and_rebase(branch, worktree);
    record_sync_outcome(rebased);
    if (!rebased) {
        return std::unexpected(rebased.error());
    }
    return {};
}

std::expected<void, git::GitError> push_branch(std::string_view branch, const fs::path& worktree) {
    const GitResult pushed =
        git_in(worktree, git::for_remote({"push", kRemote, branch}), kLongLimit);
    record_sync_outcome(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    housekeep_if_due();
    return {};
}

std::expected<SyncRun, git::GitError> sync_now(std::string_view branch, const fs::path& worktree) {
    if (owlery::load_sync_settings().state != owlery::SyncState::Enabled) {
        return SyncRun::Off;
    }
    (void)rebase_onto_remote(branch, worktree);
    if (auto pushed = push_branch(branch, worktree); !pushed) {
        return std::unexpected(pushed.error());
    }
    return SyncRun::Pushed;
}

bool abort_unfinished_rebase(const fs::path& worktree) {
    if (!look_for_leftovers(worktree).rebase_in_progress) {
        return false;
    }
    abort_rebase(worktree);
    return true;
}

}  // namespace orv::sync
