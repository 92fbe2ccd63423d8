#include <orv/sync/sync.hpp>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/stash.hpp>
#include <orv/sync/worktree_git.hpp>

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

// What an earlier sync left in the worktree, seen in the files git keeps for it, without a git
// run: a rebase's state lives in the worktree's administrative directory (its ".git" file names
// it, relatively or not), and the stash's log, shared by every worktree, exists exactly when the
// stash holds entries.
struct Leftovers {
    bool rebase_in_progress = false;
    bool stash_has_entries = false;
};

Leftovers look_for_leftovers(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return {};  // a worktree git cannot read has no leftovers of ours
    }
    // A linked worktree's "commondir" names the repository's own directory, relative to it.
    const fs::path common =
        git::read_linked_path(*admin / "commondir", "", *admin).value_or(*admin);
    return {
        .rebase_in_progress = platform::entry_exists(*admin / "rebase-merge") ||
                              platform::entry_exists(*admin / "rebase-apply"),
        .stash_has_entries = platform::entry_exists(common / "logs" / "refs" / "stash"),
    };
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

// The url the tracked repository's configuration (which every worktree shares) gives origin, read
// from the file instead of asking git on every commit. Only a url makes a remote: git lists no
// remote for a section header that holds nothing. Nothing when the file does not say in the
// usual form (a section without a url, one written otherwise, an unreadable file).
std::optional<std::string> configured_origin_url() {
    const auto config = platform::read_regular_file(owlery::seed_repo_dir() / "config", 1 << 20);
    if (!config) {
        return std::nullopt;
    }
    bool in_origin = false;
    for (std::string_view line : split(*config, '\n')) {
        const std::string_view text = base::trim(line);
        if (text.starts_with('[')) {
            in_origin = text == "[remote \"origin\"]";
        } else if (in_origin && is_url_setting(text)) {
            return std::string(base::trim(text.substr(text.find('=') + 1)));
        }
    }
    return std::nullopt;
}

// Whether the configuration gives origin a url. Only a yes is trusted; anything else goes on to
// ask git.
bool configuration_names_origin() {
    return configured_origin_url().has_value();
}

// Where origin points, for telling whether ssh may be involved: as written in the configuration
// when that is plain text (a quoted value, an escape or a comment would be git's to read), else
// unknown.
std::optional<std::string> plain_origin_url() {
    std::optional<std::string> url = configured_origin_url();
    if (url && url->find_first_of("\"\\;#") != std::string::npos) {
        return std::nullopt;
    }
    return url;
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

// Counted by the caller even when the abort itself fails: the leftover was found either way.
void abort_rebase(const fs::path& worktree) {
    (void)git_in(worktree, {"rebase", "--abort"}, kQuickLimit);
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
    ensure_origin_remote(worktree, owlery::load_sync_settings());
}

void ensure_origin_remote(const fs::path& worktree, const owlery::SyncSettings& settings) {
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
    (void)git_in(worktree, {"remote", "add", "--", std::string(kRemote), *settings.remote_url},
                 kQuickLimit);
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    sync_after_commit(branch, worktree, owlery::load_sync_settings());
}

void sync_after_commit(std::string_view branch, const fs::path& worktree,
                       const owlery::SyncSettings& settings) {
    if (settings.state != owlery::SyncState::Enabled) {
        return;
    }
    if (settings.next_retry_after_ts && !retry_is_due(*settings.next_retry_after_ts)) {
        return;
    }
    (void)sync_now(branch, worktree, settings);
}

std::expected<SyncRun, git::GitError> sync_now(std::string_view branch, const fs::path& worktree) {
    return sync_now(branch, worktree, owlery::load_sync_settings());
}

// The push goes first; the fetch, and the stash and rebase, only follow when it fails. What is
// recorded is what the fetch-first order (fetch; unless the fetch failed, a rebase onto the
// remote's branch, recorded as a success where there was nothing to replay; then the push) would
// have recorded in the same situation, since the back-off and the stopped state are read from
// those records. The push that fails first is not recorded itself: it stands for the last push of
// the fetch-first order only where nothing in between could change what that push meets.
//
//   situation                                  fetch-first records   runs here, recorded
//   -----------------------------------------  --------------------  ---------------------------
//   nothing new on the remote (or no branch    [success], or         push: success
//     there yet)                                [success, success]
//   the remote moved on (a non-fast-forward    [rebase, push]        push refused; fetch; stash,
//     refusal)                                                        rebase: R; push again: P
//   remote missing, unreachable, network down, [push]                push fails; fetch fails;
//     credentials refused: the fetch fails too                        push again: P
//   the push refused for another reason (a     [success, push]       push fails: P; fetch;
//     hook, a protected branch, no right to                           nothing to replay: success,
//     write), the branch readable there                               then P
//   the push timed out and so did the fetch    [timeout]             push: timeout; fetch: timeout
//   git could not be started                   [spawn-failed]        push: spawn-failed
//
// The stored record after [success, success] is that after [success]. Where the fetch fails the
// push runs again: a failed fetch can change what the push meets (a credential helper forgets a
// password the server refused), and that push's words are the reason the fetch-first order
// recorded. Nothing is saved before the end of the sync, and then at once (SyncRecords).
std::expected<SyncRun, git::GitError> sync_now(std::string_view branch, const fs::path& worktree,
                                               const owlery::SyncSettings& settings) {
    if (settings.state != owlery::SyncState::Enabled) {
        return SyncRun::Off;
    }
    SyncRecords records;
    const Leftovers leftovers = look_for_leftovers(worktree);
    if (leftovers.rebase_in_progress) {
        abort_rebase(worktree);
        ++records.aborted_rebases;
    }
    if (leftovers.stash_has_entries) {
        restore_leftover_entries(branch, worktree);
    }
    const std::optional<std::string> origin_url = plain_origin_url();
    const git::SettledRemoteTransport transport(worktree, origin_url, kLongLimit);
    const auto push = [&] {
        return git_in(worktree, git::for_remote({"push", kRemote, branch}), kLongLimit);
    };
    GitResult pushed = push();
    if (!pushed && !std::holds_alternative<git::SpawnFailed>(pushed.error())) {
        const GitResult fetched =
            git_in(worktree, git::for_remote({"fetch", kRemote, branch}), kLongLimit);
        if (!fetched) {
            const bool both_timed_out = std::holds_alternative<git::TimedOut>(pushed.error()) &&
                                        std::holds_alternative<git::TimedOut>(fetched.error());
            if (!both_timed_out) {
                pushed = push();
            }
        } else if (remote_contained_in_head(branch, worktree)) {
            // Nothing to replay: the push already made is the one that would follow.
            records.outcomes.emplace_back(std::string());
        } else {
            records.outcomes.push_back(stash_and_rebase(branch, worktree));
            pushed = push();
        }
    }
    records.outcomes.push_back(pushed);
    save_sync_records(records);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    housekeep_if_due();
    return SyncRun::Pushed;
}

bool abort_unfinished_rebase(const fs::path& worktree) {
    if (!look_for_leftovers(worktree).rebase_in_progress) {
        return false;
    }
    abort_rebase(worktree);
    record_aborted_rebase();
    return true;
}

}  // namespace orv::sync
