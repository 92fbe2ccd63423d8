#include <orv/ops/control.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>

#include <orv/git/limits.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The remote's configuration in the bare repository: a few small files, changed at once.
std::expected<std::string, git::GitError> git_in_repository(
    const fs::path& repository, std::vector<std::string> args,
    std::optional<std::string> input = std::nullopt) {
    return git::run_git({.place = git::Place::Bare,
                         .dir = repository,
                         .args = std::move(args),
                         .input = std::move(input),
                         .limit = git::limits::kLocalQuery});
}

// What origin/a-<id> recorded belongs to the remote origin pointed at before: kept, it would show
// agents as pushed to a remote that has never seen them, and ahead or behind against the old one.
// The next fetch or push records the new remote's. Best effort: a failure leaves them as they were.
void forget_remote_branches(const fs::path& repository) {
    auto listed = git_in_repository(
        repository, {"for-each-ref", "--format=delete %(refname)", "refs/remotes/origin/"});
    if (!listed || listed->empty()) {
        return;
    }
    (void)git_in_repository(repository, {"update-ref", "--stdin"}, *listed + "\n");
}

// Points an existing origin of the tracked repository at `remote_url`. Nothing when there is no
// repository or no origin yet: the next worktree ensure adds it with the new URL.
std::expected<std::optional<std::string>, tracked::TrackedError> repoint_origin(
    std::string_view remote_url) {
    const fs::path repository = owlery::seed_repo_dir();
    if (!platform::exists_following_links(repository / "HEAD")) {
        return std::nullopt;
    }
    auto current = git_in_repository(repository, {"config", "--get", "remote.origin.url"});
    if (!current) {
        // "config --get" exits non-zero for a key that is not set: no origin yet.
        if (std::holds_alternative<git::NonZeroExit>(current.error())) {
            return std::nullopt;
        }
        return std::unexpected(tracked::tracked_error_from_git(current.error()));
    }
    if (*current == remote_url) {
        return std::nullopt;
    }
    // "--": a URL that begins with "-" is a URL, never an option of git.
    auto changed = git_in_repository(
        repository, {"remote", "set-url", "--", "origin", std::string(remote_url)});
    if (!changed) {
        return std::unexpected(tracked::tracked_error_from_git(changed.error()));
    }
    forget_remote_branches(repository);
    return std::optional<std::string>(std::move(*current));
}

// A person's choice, stored: changed in place under the settings lock when a usable record is
// stored; with none (no file yet, or a "sync" member that cannot be read) it starts a fresh record,
// which is what the person asked for.
std::expected<void, base::IoError> store_choice(
    const std::function<void(owlery::SyncSettings&)>& change) {
    if (owlery::read_stored_sync_settings()) {
        return owlery::update_stored_sync_settings(change);
    }
    owlery::SyncSettings fresh;
    change(fresh);
    return owlery::save_sync_settings(fresh);
}

// git's own test for a local path: no "://", and no ":" before the first "/" (which would make
// it the scp-like "host:path" of ssh).
bool is_local_path(std::string_view url) {
    if (url.find("://") != std::string_view::npos) {
        return false;
    }
    // "C:\\notes.git" on Windows: a drive, not the host "C".
    if (platform::path_from_utf8(url).has_root_name()) {
        return true;
    }
    const std::size_t colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

bool holds_repository(const fs::path& dir) {
    std::error_code ec;
    if (platform::entry_exists(dir / ".git")) {
        return true;
    }
    return fs::is_regular_file(dir / "HEAD", ec) && fs::is_directory(dir / "objects", ec) &&
           fs::is_directory(dir / "refs", ec);
}

}  // namespace

std::optional<std::string> missing_local_repository(std::string_view remote_url) {
    constexpr std::string_view kFileScheme = "file://";
    std::string_view path = remote_url;
    if (path.starts_with(kFileScheme)) {
        path.remove_prefix(kFileScheme.size());
    } else if (!is_local_path(path)) {
        return std::nullopt;
    }
    if (path.empty() || holds_repository(platform::path_from_utf8(path))) {
        return std::nullopt;
    }
    return std::string(path);
}

std::string remote_url_as_stored(std::string_view remote_url, const fs::path& current_dir) {
    if (remote_url.empty() || !is_local_path(remote_url)) {
        return std::string(remote_url);
    }
    const fs::path path = platform::path_from_utf8(remote_url);
    if (path.is_absolute()) {
        return std::string(remote_url);
    }
    fs::path absolute = (current_dir / path).lexically_normal();
    // "remote.git/" names the directory as "remote.git" does.
    if (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return platform::path_to_utf8_lossy(absolute);
}

std::expected<SyncEnabled, tracked::TrackedError> enable_sync(std::string_view typed_url) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    const std::string remote_url =
        ec ? std::string(typed_url) : remote_url_as_stored(typed_url, here);
    auto saved = store_choice([&remote_url](owlery::SyncSettings& settings) {
        settings.state = owlery::SyncState::Enabled;
        settings.remote_url = remote_url;
        settings.consecutive_failures = 0;
        settings.last_failure_ts.reset();
        settings.last_failure_reason.reset();
        settings.next_retry_after_ts.reset();
    });
    if (!saved) {
        return std::unexpected(tracked::Io{saved.error()});
    }
    auto repointed = repoint_origin(remote_url);
    if (!repointed) {
        return std::unexpected(repointed.error());
    }
    return SyncEnabled{remote_url, std::move(*repointed)};
}

std::expected<void, base::IoError> disable_sync() {
    return store_choice(
        [](owlery::SyncSettings& settings) { settings.state = owlery::SyncState::Declined; });
}

std::expected<SyncNowOutcome, tracked::TrackedError> sync_agent_now(std::string_view agent_id,
                                                                    const WorkProgress& progress) {
    auto id = tracked::agent_id(agent_id);
    if (!id) {
        return std::unexpected(id.error());
    }
    const owlery::Layout layout = owlery::home_layout();
    // The agent's one writer, as for a commit: its stash and rebase must not meet another's.
    auto lock = hold_agent(layout, *id, progress);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    auto worktree = tracked::ensure_agent_worktree(layout, *id, settings);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    if (progress) {
        progress(WorkStep::Syncing);
    }
    sync::SyncReport synced =
        sync::sync_telling(owlery::agent_branch(id->text()), *worktree, settings);
    return SyncNowOutcome{synced.run, std::move(synced.error), std::move(synced.decision),
                          synced.set_aside};
}

}  // namespace orv::ops
