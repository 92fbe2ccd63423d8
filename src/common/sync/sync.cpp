#include <orv/sync/sync.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/refusal.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/follow.hpp>
#include <orv/sync/head.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/mend.hpp>
#include <orv/sync/remote_run.hpp>
#include <orv/sync/replay.hpp>
#include <orv/sync/set_aside.hpp>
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
// A remote that moves on again between this sync's fetch and its push (the same agent on two
// machines, committing in step) is fetched and replayed onto again, this many times at most,
// before the sync counts a failure and backs off.
constexpr int kReplayRounds = 3;

std::string upstream_ref(std::string_view branch) {
    return "refs/remotes/" + std::string(kRemote) + "/" + std::string(branch);
}

// The fetch names where the remote's branch goes instead of leaning on origin's configured
// refspec: `git remote add` writes the url and the refspec in two steps, and a sync of another
// agent that read the url in between would fetch into FETCH_HEAD only, leave the remote-tracking
// branch behind, find nothing to replay and record the push's refusal as a failure.
std::string fetch_refspec(std::string_view branch) {
    return "+refs/heads/" + std::string(branch) + ":" + upstream_ref(branch);
}

bool met_worktree_being_added(const git::GitError& error) {
    const auto* exit = std::get_if<git::NonZeroExit>(&error);
    return exit != nullptr && git::met_a_worktree_being_added(exit->stderr_text);
}

// Wiring the remote writes the configuration every worktree shares.
constexpr std::chrono::milliseconds kRepositoryLockPatience{60000};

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

// Whether the branch as fetched from the remote is already part of HEAD: then a replay onto it
// has nothing to replay and would leave HEAD as it is.
bool remote_contained_in_head(std::string_view branch, const fs::path& worktree) {
    return git_in(worktree, {"merge-base", "--is-ancestor", upstream_ref(branch), "HEAD"},
                  kLongLimit)
        .has_value();
}

// The same asked of the branch in the bare repository, by a sync that does not hold the agent
// (a read: no marker in the agent's worktree, whose marker is its writer's).
bool remote_contained_in_branch(std::string_view branch) {
    return git::run_git({.place = git::Place::Bare,
                         .dir = owlery::seed_repo_dir(),
                         .args = {"merge-base", "--is-ancestor", upstream_ref(branch),
                                  "refs/heads/" + std::string(branch)},
                         .limit = kLongLimit})
        .has_value();
}

// A push the remote refused because its branch has commits this one lacks: another machine
// pushed between this sync's fetch and its push.
bool refused_as_behind(const GitResult& pushed) {
    return !pushed && git::refusal_of(pushed.error()) == git::Refusal::PushNotFastForward;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : split(text, '\n')) {
        if (!base::trim(line).empty()) {
            lines.emplace_back(base::trim(line));
        }
    }
    return lines;
}

// A replay that met a conflict no side of a hunk settles: the rebase's failure, and the decision.
struct Unsettled {
    git::GitError error;
    ReplayDecision decision;
};
using BroughtIn = std::variant<ReplayDecision, Unsettled>;

// The agent's commits go onto the remote's branch as fetched, away from the worktree
// (replay.hpp), then the branch and the worktree move there at once (follow.hpp). What the
// policy decided comes back, the rebase's failure where the replay cannot settle a conflict
// (then nothing has changed). Once the branch has moved, the sync goes on even where the
// worktree could not follow yet: the branch holds all of it, and the next call finishes the
// worktree before anything is staged.
std::expected<BroughtIn, git::GitError> bring_in_remote(std::string_view branch,
                                                        const fs::path& worktree) {
    if (const std::optional<std::string> refused = commit_refusal(branch, worktree)) {
        return std::unexpected(git::GitError{git::NonZeroExit{*refused}});
    }
    // Both tips in one run: the branch's and the remote's as just fetched.
    auto tips =
        git_in(worktree, {"rev-parse", "refs/heads/" + std::string(branch), upstream_ref(branch)},
               kLongLimit);
    if (!tips) {
        return std::unexpected(tips.error());
    }
    const std::vector<std::string> both = lines_of(*tips);
    if (both.size() != 2) {
        return std::unexpected(git::GitError{git::NonZeroExit{"rev-parse gave " + *tips}});
    }
    const std::string& old_tip = both[0];
    const std::string& remote_tip = both[1];
    auto brought = git_in(worktree, {"rev-list", remote_tip, "^" + old_tip, "--"}, kLongLimit);
    auto commits = commits_to_replay(worktree, remote_tip, old_tip);
    if (!brought || !commits) {
        return std::unexpected(!brought ? brought.error() : commits.error());
    }
    ReplayDecision decision;
    decision.time = git::now_rfc3339();
    decision.remote_commit = remote_tip;
    decision.head = old_tip;
    decision.brought_in = lines_of(*brought);
    decision.brought_in_count = decision.brought_in.size();
    if (decision.brought_in.size() > kListedCommits) {
        decision.brought_in.resize(kListedCommits);
    }
    auto replayed = replay_onto(branch, remote_tip, *commits);
    if (!replayed) {
        if (!replayed.error().unsettled.empty()) {
            // Nothing moved; what kept it from moving is told until a person settles it.
            decision.unsettled = replayed.error().unsettled;
            (void)keep_last_replay(worktree, decision);
            return Unsettled{replayed.error().error, decision};
        }
        return std::unexpected(replayed.error().error);
    }
    decision.head = replayed->tip;
    decision.agent_won = replayed->agent_won;
    auto kept =
        move_branch(worktree, BranchMove{std::string(branch), old_tip, replayed->tip, decision});
    if (kept) {
        decision.kept_uncommitted = std::move(*kept);
    } else if (!has_cut_off_move(worktree)) {
        return std::unexpected(kept.error());
    }
    return decision;
}

// Two replays of one sync, as one: all that came in, every path where the agent's side won.
void add_round(std::optional<ReplayDecision>& told, ReplayDecision round) {
    if (!told) {
        told = std::move(round);
        return;
    }
    const auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
        for (const std::string& item : more) {
            if (std::find(into.begin(), into.end(), item) == into.end()) {
                into.push_back(item);
            }
        }
    };
    round.brought_in_count += told->brought_in_count;
    merge(round.brought_in, told->brought_in);
    if (round.brought_in.size() > kListedCommits) {
        round.brought_in.resize(kListedCommits);
    }
    merge(round.agent_won, told->agent_won);
    merge(round.kept_uncommitted, told->kept_uncommitted);
    told = std::move(round);
}

}  // namespace

// The back-off window's rule is the bookkeeping's, which sets the window (retry_due_at).
bool retry_is_due(std::string_view retry_after) {
    return retry_due_at(retry_after,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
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

std::optional<SyncHold> sync_hold(const fs::path& worktree, const owlery::SyncSettings& settings) {
    if (settings.state == owlery::SyncState::Failing) {
        return SyncHold::Stopped;
    }
    if (settings.state != owlery::SyncState::Enabled) {
        return SyncHold::Off;
    }
    if (settings.next_retry_after_ts && !retry_is_due(*settings.next_retry_after_ts)) {
        return SyncHold::BackingOff;
    }
    if (const auto aside = set_aside_record(worktree); aside && holds_back(*aside)) {
        return SyncHold::SetAside;
    }
    return std::nullopt;
}

void sync_after_commit(std::string_view branch, const fs::path& worktree,
                       const owlery::SyncSettings& settings) {
    if (!sync_hold(worktree, settings)) {
        (void)sync_now(branch, worktree, settings);
    }
}

std::expected<SyncRun, git::GitError> sync_now(std::string_view branch, const fs::path& worktree) {
    return sync_now(branch, worktree, owlery::load_sync_settings());
}

std::expected<SyncRun, git::GitError> sync_now(std::string_view branch, const fs::path& worktree,
                                               const owlery::SyncSettings& settings) {
    SyncReport report = sync_telling(branch, worktree, settings);
    if (report.error) {
        return std::unexpected(std::move(*report.error));
    }
    return report.run;
}

// The push goes first; the fetch, and the replay, only follow when it fails. What is recorded is
// what the fetch-first order (fetch; unless the fetch failed, a rebase onto the remote's branch,
// recorded as a success where there was nothing to replay; then the push) would have recorded in
// the same situation, since the back-off and the stopped state are read from those records. The
// push that fails first is not recorded itself: it stands for the last push of the fetch-first
// order only where nothing in between could change what that push meets. The replay stands for
// the rebase: it makes the same commits (the agent's side wins a conflicting hunk), away from the
// agent's worktree, and fails where the rebase would stop, leaving the branch and the worktree
// as they were.
//
//   situation                                  fetch-first records   runs here, recorded
//   -----------------------------------------  --------------------  ---------------------------
//   nothing new on the remote (or no branch    [success], or         push: success
//     there yet)                                [success, success]
//   the remote moved on (a non-fast-forward    [rebase, push]        push refused; fetch; replay,
//     refusal)                                                        branch and worktree moved:
//                                                                     R; push again: P
//   ... and moved on again before that push    [rebase, push]        as above, then fetch, replay
//     (another machine pushing in step)                               and push again, up to
//                                                                     kReplayRounds replays: the
//                                                                     last R, the last P
//   the replay meets a conflict no side of a   [rebase, push]        push refused; fetch; replay
//     hunk settles (modify/delete)                                    fails, nothing moved: R;
//                                                                     push again: P
//   remote missing, unreachable, network down, [push]                push fails; fetch fails;
//     credentials refused: the fetch fails too                        push again: P
//   the push refused for another reason (no    [success, push]       push fails: P; fetch;
//     right to write), the branch readable                            nothing to replay: success,
//     there                                                           then P
//   the remote refused the branch itself (a    [success, push]       as above, but P is recorded
//     hook, a protected branch)                                       for the agent, which is set
//                                                                     aside (set_aside.hpp): the
//                                                                     home records [success]
//   the push timed out and so did the fetch    [timeout]             push: timeout; fetch: timeout
//   git could not be started                   [spawn-failed]        push: spawn-failed
//
// The stored record after [success, success] is that after [success]. Where the fetch fails the
// push runs again: a failed fetch can change what the push meets (a credential helper forgets a
// password the server refused), and that push's words are the reason the fetch-first order
// recorded. Nothing is saved before the end of the sync, and then at once (SyncRecords), with the
// failure record the sync began from (a failure of syncs that overlap counts once). What an earlier
// run left in the worktree is mended first (mend.hpp); an aborted rebase is counted. With a hold (a
// sync in the background), the mending and the replay wait until the agent is held, right before
// the replay; where it cannot be held, the sync stops there, with nothing recorded.
SyncReport sync_telling(std::string_view branch, const fs::path& worktree,
                        const owlery::SyncSettings& settings, const AgentHold& hold) {
    SyncReport report;
    if (settings.state != owlery::SyncState::Enabled) {
        return report;
    }
    report.run = SyncRun::Pushed;
    SyncRecords records;
    records.seen_at_start = failure_seen(settings);
    if (!hold) {
        records.aborted_rebases += mend_worktree(branch, worktree).ended_rebases;
    }
    const std::optional<std::string> origin_url = plain_origin_url();
    const git::SettledRemoteTransport transport(worktree, origin_url, kLongLimit);
    // Without the agent held, the runs against the remote are made in the bare repository.
    const auto push = [&] {
        return hold ? remote_run(git::for_remote({"push", kRemote, branch}), kLongLimit)
                    : git_in(worktree, git::for_remote({"push", kRemote, branch}), kLongLimit);
    };
    const auto fetch_once = [&] {
        return hold ? remote_run(git::for_remote({"fetch", "--no-write-fetch-head", kRemote,
                                                  fetch_refspec(branch)}),
                                 kLongLimit)
                    : git_in(worktree, git::for_remote({"fetch", kRemote, fetch_refspec(branch)}),
                             kLongLimit);
    };
    const auto fetch = [&] {
        GitResult fetched = fetch_once();
        if (!fetched && met_worktree_being_added(fetched.error())) {
            // Another agent's worktree (or a replay's scratch one) was being added: worktrees are
            // added under the repository's lock, so once it is ours the add is over.
            if (auto lock = owlery::lock_repository(kRepositoryLockPatience)) {
                fetched = fetch_once();
            }
        }
        return fetched;
    };
    const auto contained = [&] {
        return hold ? remote_contained_in_branch(branch)
                    : remote_contained_in_head(branch, worktree);
    };
    GitResult pushed = push();
    if (!pushed && !std::holds_alternative<git::SpawnFailed>(pushed.error())) {
        const GitResult fetched = fetch();
        if (!fetched) {
            const bool both_timed_out = std::holds_alternative<git::TimedOut>(pushed.error()) &&
                                        std::holds_alternative<git::TimedOut>(fetched.error());
            if (!both_timed_out) {
                pushed = push();
            }
        } else if (contained()) {
            // Nothing to replay: the push already made is the one that would follow.
            records.outcomes.emplace_back(std::string());
        } else {
            GitResult replayed = std::string();
            for (int round = 0; round < kReplayRounds; ++round) {
                if (round > 0 && (!refused_as_behind(pushed) || !fetch() || contained())) {
                    break;
                }
                std::optional<owlery::HomeLock> held =
                    hold ? hold() : std::optional<owlery::HomeLock>();
                if (hold) {
                    if (!held) {
                        report.deferred = true;
                        report.error = pushed.error();
                        return report;
                    }
                    records.aborted_rebases += mend_worktree(branch, worktree).ended_rebases;
                }
                auto brought = bring_in_remote(branch, worktree);
                held.reset();
                if (brought) {
                    if (auto* stopped = std::get_if<Unsettled>(&*brought)) {
                        report.decision = std::move(stopped->decision);
                        brought = std::unexpected(stopped->error);
                    }
                }
                if (!brought) {
                    replayed = std::unexpected(brought.error());
                    pushed = push();
                    break;
                }
                replayed = std::string();
                add_round(report.decision, std::get<ReplayDecision>(std::move(*brought)));
                pushed = push();
            }
            records.outcomes.push_back(replayed);
        }
    }
    const auto* refused = pushed ? nullptr : std::get_if<git::NonZeroExit>(&pushed.error());
    if (refused != nullptr && git::refuses_the_branch(refused->stderr_text)) {
        report.set_aside = true;
    } else {
        records.outcomes.push_back(pushed);
    }
    save_sync_records(records);
    if (!pushed) {
        if (report.set_aside) {
            record_refused_branch(worktree, pushed.error());
        }
        report.error = pushed.error();
        return report;
    }
    clear_set_aside(worktree);
    housekeep_if_due();
    return report;
}

bool abort_unfinished_rebase(const fs::path& worktree) {
    const std::optional<fs::path> state = rebase_state_dir(worktree);
    if (!state) {
        return false;
    }
    // The branch the rebase was of; else the one this worktree is for ("agents/<id>": "a-<id>").
    std::string branch = owlery::agent_branch(platform::path_to_utf8_lossy(worktree.filename()));
    if (const auto named = platform::read_regular_file(*state / "head-name", 4096)) {
        constexpr std::string_view kHeads = "refs/heads/";
        if (const std::string_view text = base::trim(*named); text.starts_with(kHeads)) {
            branch = std::string(text.substr(kHeads.size()));
        }
    }
    const Mended mended = mend_worktree(branch, worktree);
    for (std::uint32_t i = 0; i < mended.ended_rebases; ++i) {
        record_aborted_rebase();
    }
    return true;
}

}  // namespace orv::sync
