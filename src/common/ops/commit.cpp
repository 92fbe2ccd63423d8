#include <orv/ops/commit.hpp>

#include <chrono>
#include <initializer_list>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/ref_files.hpp>
#include <orv/ops/removal.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A local question about the worktree: never a remote.
std::expected<std::string, git::GitError> query(const fs::path& worktree,
                                                std::vector<std::string> args) {
    return git::run_git({.place = git::Place::Worktree,
                         .dir = worktree,
                         .args = std::move(args),
                         .limit = git::limits::kLocalQuery});
}

// A commit that git refused without a word on its standard error, with nothing staged, had
// nothing to commit: git says so on its standard output, which a failed run does not keep, so the
// index is asked instead. (A path that names nothing fails the staging, with git's reason.)
bool nothing_to_commit(const tracked::TrackedError& error, const fs::path& worktree) {
    const auto* failed = std::get_if<tracked::GitFailed>(&error);
    if (failed == nullptr || !base::trim(failed->text).empty()) {
        return false;
    }
    return query(worktree, {"--no-optional-locks", "diff", "--cached", "--quiet"}).has_value();
}

// What keeps a commit's sync from running now, as its outcome.
std::optional<SyncAfterCommit> held_back(const fs::path& worktree,
                                         const owlery::SyncSettings& settings) {
    const std::optional<sync::SyncHold> hold = sync::sync_hold(worktree, settings);
    if (!hold) {
        return std::nullopt;
    }
    switch (*hold) {
        case sync::SyncHold::Stopped:
            return SyncAfterCommit::Stopped;
        case sync::SyncHold::Off:
            return SyncAfterCommit::Off;
        case sync::SyncHold::BackingOff:
            return SyncAfterCommit::BackingOff;
        case sync::SyncHold::SetAside:
            return SyncAfterCommit::SetAside;
    }
    return std::nullopt;
}

SyncAfterCommit sync_outcome(std::string_view id, const fs::path& worktree,
                             const owlery::SyncSettings& settings, const WorkProgress& progress,
                             CommitOutcome& outcome) {
    if (const std::optional<SyncAfterCommit> held = held_back(worktree, settings)) {
        return *held;
    }
    if (progress) {
        progress({WorkStep::Syncing, outcome.commit ? std::string_view(*outcome.commit) : ""});
    }
    sync::SyncReport synced = sync::sync_telling(owlery::agent_branch(id), worktree, settings);
    outcome.decision = std::move(synced.decision);
    if (synced.error) {
        outcome.sync_error = std::move(synced.error);
        return synced.set_aside ? SyncAfterCommit::SetAside : SyncAfterCommit::Failed;
    }
    return synced.run == sync::SyncRun::Pushed ? SyncAfterCommit::Pushed : SyncAfterCommit::Off;
}

// What a commit handed to a sync in the background can say of its sync: what holds it back now.
SyncAfterCommit queued_outcome(const fs::path& worktree, const owlery::SyncSettings& settings) {
    return held_back(worktree, settings).value_or(SyncAfterCommit::Queued);
}

}  // namespace

// A writer that finds the lock held says so before it waits: a commit with its sync can hold it
// for minutes.
std::expected<owlery::HomeLock, tracked::TrackedError> hold_agent(const owlery::Layout& layout,
                                                                  const tracked::AgentId& id,
                                                                  const WorkProgress& progress) {
    if (auto held = tracked::hold_worktree(layout, owlery::WorktreeKind::Agent, id, 0ms)) {
        return held;
    }
    if (progress) {
        progress({WorkStep::WaitingForWriter});
    }
    return tracked::hold_worktree(layout, owlery::WorktreeKind::Agent, id);
}

std::expected<AgentAdded, tracked::TrackedError> add_agent(std::string_view id_text) {
    auto id = tracked::agent_id(id_text);
    if (!id) {
        return std::unexpected(id.error());
    }
    const owlery::Layout layout = owlery::home_layout();
    auto lock = tracked::hold_worktree(layout, owlery::WorktreeKind::Agent, *id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const bool existed = platform::exists_following_links(layout.agent(id->text()) / ".git");
    auto worktree = tracked::ensure_agent_worktree(layout, *id, owlery::load_sync_settings());
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    forget_removal(id->text());
    return AgentAdded{std::move(*worktree), !existed};
}

namespace {

// Where the sync after the commit goes: now, on this thread (nothing: commit_and_sync), or to a
// sync in the background.
std::expected<CommitOutcome, tracked::TrackedError> commit_and_sync_checked(
    const owlery::Layout& layout, const tracked::AgentId& id, std::span<const std::string> paths,
    std::string_view message, const WorkProgress& progress, tracked::CommitScope scope,
    sync::BackgroundSync* background = nullptr) {
    auto lock = hold_agent(layout, id, progress);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    CommitOutcome outcome;
    const fs::path worktree = layout.agent(id.text());
    // Read once, for the remote's wiring and for the sync after the commit.
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (auto committed = tracked::commit_agent_paths(layout, id, paths, message,
                                                     git::limits::kPayloadRun, settings, scope);
        !committed) {
        if (nothing_to_commit(committed.error(), worktree)) {
            return outcome;
        }
        return std::unexpected(committed.error());
    }
    // The id git just wrote into the branch's ref file; asked of git only where the files do not
    // say it plainly.
    const auto head = [&] {
        if (auto written = git::head_commit_in_files(worktree)) {
            return std::move(*written);
        }
        return query(worktree, {"rev-parse", "HEAD"}).value_or(std::string());
    };
    outcome.commit = head();
    if (background != nullptr) {
        outcome.sync = queued_outcome(worktree, settings);
        if (settings.state == owlery::SyncState::Enabled) {
            background->request(std::string(id.text()));
        }
        return outcome;
    }
    outcome.sync = sync_outcome(id.text(), worktree, settings, progress, outcome);
    if (outcome.brought_in()) {
        // The replay made the commit anew on top of the remote's: the id from before is on no
        // branch, and a script keeping it for `restore --at` would hold an orphan.
        outcome.commit = head();
    }
    return outcome;
}

}  // namespace

std::expected<CommitOutcome, tracked::TrackedError> commit_and_sync(
    std::string_view id_text, std::span<const std::string> paths, std::string_view message,
    const WorkProgress& progress) {
    auto id = tracked::agent_id(id_text);
    if (!id) {
        return std::unexpected(id.error());
    }
    return commit_and_sync_checked(owlery::home_layout(), *id, paths, message, progress,
                                   tracked::CommitScope::Index);
}

std::expected<CommitOutcome, tracked::TrackedError> commit_syncing_later(
    std::string_view id_text, std::span<const std::string> paths, std::string_view message,
    sync::BackgroundSync& background, const WorkProgress& progress) {
    auto id = tracked::agent_id(id_text);
    if (!id) {
        return std::unexpected(id.error());
    }
    return commit_and_sync_checked(owlery::home_layout(), *id, paths, message, progress,
                                   tracked::CommitScope::Index, &background);
}

std::expected<RestoreOutcome, RestoreError> restore_path(std::string_view id,
                                                         const std::string& path,
                                                         std::string_view commit, bool force,
                                                         const WorkProgress& progress) {
    const auto refused = [&](RestoreRefused::Why why) {
        return std::unexpected(RestoreError(RestoreRefused{why, std::string(commit), path}));
    };
    const auto failed = [](tracked::TrackedError error) {
        return std::unexpected(RestoreError(std::move(error)));
    };
    const auto git_failed = [&](const git::GitError& error) {
        return failed(tracked::tracked_error_from_git(error));
    };
    auto checked = tracked::agent_id(id);
    if (!checked) {
        return failed(checked.error());
    }
    const owlery::Layout layout = owlery::home_layout();
    auto lock = hold_agent(layout, *checked, progress);
    if (!lock) {
        return failed(lock.error());
    }
    auto worktree = tracked::ensure_agent_worktree(layout, *checked, owlery::load_sync_settings());
    if (!worktree) {
        return failed(worktree.error());
    }
    const auto ask = [&](std::vector<std::string> args) {
        return query(*worktree, std::move(args));
    };
    // "--end-of-options": a name that begins with "-" is a name, never an option.
    auto full = ask({"rev-parse", "--verify", "--quiet", "--end-of-options",
                     std::string(commit) + "^{commit}"});
    if (!full) {
        if (std::holds_alternative<git::NonZeroExit>(full.error())) {
            return refused(RestoreRefused::Why::UnknownCommit);
        }
        return git_failed(full.error());
    }
    if (auto ancestor = ask({"merge-base", "--is-ancestor", *full, "HEAD"}); !ancestor) {
        if (std::holds_alternative<git::NonZeroExit>(ancestor.error())) {
            return refused(RestoreRefused::Why::NotInHistory);
        }
        return git_failed(ancestor.error());
    }
    if (auto present = ask({"cat-file", "-e", *full + ":" + path}); !present) {
        if (std::holds_alternative<git::NonZeroExit>(present.error())) {
            return refused(RestoreRefused::Why::NotAtCommit);
        }
        return git_failed(present.error());
    }
    if (!force) {
        auto changed = ask({"--no-optional-locks", "--literal-pathspecs", "status", "--porcelain",
                            "--untracked-files=all", "--", path});
        if (!changed) {
            return git_failed(changed.error());
        }
        if (!changed->empty()) {
            return refused(RestoreRefused::Why::UncommittedChanges);
        }
    }
    auto put_back = git::run_git({.place = git::Place::Worktree,
                                  .dir = *worktree,
                                  .args = {"--literal-pathspecs", "restore", "--source", *full,
                                           "--staged", "--worktree", "--", path},
                                  .limit = git::limits::kLocalQuery,
                                  .takes_locks = true});
    if (!put_back) {
        return git_failed(put_back.error());
    }
    std::string short_id = ask({"rev-parse", "--short", *full}).value_or(full->substr(0, 7));
    const std::vector<std::string> paths = {path};
    // The restored path alone: what a person staged in the worktree meanwhile (a deletion, say)
    // is theirs to commit, never under the restore's message.
    auto committed =
        commit_and_sync_checked(layout, *checked, paths, "restore " + path + " from " + short_id,
                                progress, tracked::CommitScope::PathsOnly);
    if (!committed) {
        return failed(committed.error());
    }
    return RestoreOutcome{std::move(*full), std::move(*committed)};
}

}  // namespace orv::ops
