#include "common/ops/commit.hpp"

#include <chrono>
#include <initializer_list>
#include <vector>

#include "base/utf8.hpp"
#include "common/git/clock.hpp"
#include "common/git/index_lock.hpp"
#include "common/ops/removal.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/locking.hpp"
#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The payload commit's limit for each git run, as commit_agent_payload has it.
constexpr std::chrono::milliseconds kPayloadLimit = 500ms;
constexpr std::chrono::milliseconds kQueryLimit = 5s;

// A commit that git refused without a word on its standard error, with nothing staged, had
// nothing to commit: git says so on its standard output, which a failed run does not keep, so the
// index is asked instead. (A path that names nothing fails the staging, with git's reason.)
bool nothing_to_commit(const tracked::TrackedError& error, const fs::path& worktree) {
    const auto* failed = std::get_if<tracked::GitFailed>(&error);
    if (failed == nullptr || !base::trim(failed->text).empty()) {
        return false;
    }
    return git::run_git_in(worktree, {"--no-optional-locks", "diff", "--cached", "--quiet"},
                           std::nullopt, kQueryLimit)
        .has_value();
}

SyncAfterCommit sync_outcome(std::string_view id, const fs::path& worktree,
                             const owlery::SyncSettings& settings, const WorkProgress& progress,
                             CommitOutcome& outcome) {
    if (settings.state == owlery::SyncState::Failing) {
        return SyncAfterCommit::Stopped;
    }
    if (settings.state != owlery::SyncState::Enabled) {
        return SyncAfterCommit::Off;
    }
    // As after any commit: inside the back-off window nothing runs.
    if (settings.next_retry_after_ts && !sync::retry_is_due(*settings.next_retry_after_ts)) {
        return SyncAfterCommit::BackingOff;
    }
    if (progress) {
        progress(WorkStep::Syncing);
    }
    auto synced = sync::sync_now(owlery::agent_branch(id), worktree, settings);
    if (!synced) {
        outcome.sync_error = synced.error();
        return SyncAfterCommit::Failed;
    }
    return *synced == sync::SyncRun::Pushed ? SyncAfterCommit::Pushed : SyncAfterCommit::Off;
}

}  // namespace

// A writer that finds the lock held says so before it waits: a commit with its sync can hold it
// for minutes.
std::expected<owlery::HomeLock, tracked::TrackedError> hold_agent(std::string_view id,
                                                                  const WorkProgress& progress) {
    if (auto held = tracked::hold_worktree("agent", id, 0ms)) {
        return held;
    }
    if (progress) {
        progress(WorkStep::WaitingForWriter);
    }
    return tracked::hold_worktree("agent", id);
}

std::expected<AgentAdded, tracked::TrackedError> add_agent(std::string_view id) {
    if (auto refused = tracked::id_refusal(id)) {
        return std::unexpected(*refused);
    }
    auto lock = tracked::hold_worktree("agent", id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const bool existed = platform::exists_following_links(owlery::tracked_location() / "agents" /
                                                          platform::path_from_utf8(id) / ".git");
    auto worktree = tracked::ensure_agent_worktree(id);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    forget_removal(id);
    return AgentAdded{std::move(*worktree), !existed};
}

std::expected<CommitOutcome, tracked::TrackedError> commit_and_sync(
    std::string_view id, std::span<const std::string> paths, std::string_view message,
    const WorkProgress& progress) {
    if (auto refused = tracked::id_refusal(id)) {
        return std::unexpected(*refused);
    }
    auto lock = hold_agent(id, progress);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    CommitOutcome outcome;
    const fs::path worktree = owlery::agent_worktree_dir(id);
    // Read once, for the remote's wiring and for the sync after the commit.
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (auto committed = tracked::commit_agent_paths(id, paths, message, kPayloadLimit, settings);
        !committed) {
        if (nothing_to_commit(committed.error(), worktree)) {
            return outcome;
        }
        return std::unexpected(committed.error());
    }
    if (auto head = git::run_git_in(worktree, {"rev-parse", "HEAD"}, std::nullopt, kQueryLimit)) {
        outcome.commit = std::move(*head);
    } else {
        outcome.commit = std::string();
    }
    outcome.sync = sync_outcome(id, worktree, settings, progress, outcome);
    return outcome;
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
    if (auto refusal = tracked::id_refusal(id)) {
        return failed(*refusal);
    }
    auto lock = hold_agent(id, progress);
    if (!lock) {
        return failed(lock.error());
    }
    auto worktree = tracked::ensure_agent_worktree(id);
    if (!worktree) {
        return failed(worktree.error());
    }
    const auto query = [&](std::initializer_list<std::string_view> args) {
        return git::run_git_in(*worktree, args, std::nullopt, kQueryLimit);
    };
    // "--end-of-options": a name that begins with "-" is a name, never an option.
    auto full = query({"rev-parse", "--verify", "--quiet", "--end-of-options",
                       std::string(commit) + "^{commit}"});
    if (!full) {
        if (std::holds_alternative<git::NonZeroExit>(full.error())) {
            return refused(RestoreRefused::Why::UnknownCommit);
        }
        return git_failed(full.error());
    }
    if (auto ancestor = query({"merge-base", "--is-ancestor", *full, "HEAD"}); !ancestor) {
        if (std::holds_alternative<git::NonZeroExit>(ancestor.error())) {
            return refused(RestoreRefused::Why::NotInHistory);
        }
        return git_failed(ancestor.error());
    }
    if (auto present = query({"cat-file", "-e", *full + ":" + path}); !present) {
        if (std::holds_alternative<git::NonZeroExit>(present.error())) {
            return refused(RestoreRefused::Why::NotAtCommit);
        }
        return git_failed(present.error());
    }
    if (!force) {
        auto changed = query({"--no-optional-locks", "--literal-pathspecs", "status", "--porcelain",
                              "--untracked-files=all", "--", path});
        if (!changed) {
            return git_failed(changed.error());
        }
        if (!changed->empty()) {
            return refused(RestoreRefused::Why::UncommittedChanges);
        }
    }
    auto put_back = git::run_git_in_worktree(
        *worktree,
        {"--literal-pathspecs", "restore", "--source", *full, "--staged", "--worktree", "--", path},
        std::nullopt, kQueryLimit);
    if (!put_back) {
        return git_failed(put_back.error());
    }
    std::string short_id = query({"rev-parse", "--short", *full}).value_or(full->substr(0, 7));
    const std::vector<std::string> paths = {path};
    auto committed = commit_and_sync(id, paths, "restore " + path + " from " + short_id, progress);
    if (!committed) {
        return failed(committed.error());
    }
    return RestoreOutcome{std::move(*full), std::move(*committed)};
}

}  // namespace orv::ops
