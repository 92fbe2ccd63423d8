#include "common/tracked/worktree.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "common/git/identity.hpp"
#include "common/git/index_lock.hpp"
#include "common/git/link_file.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/bootstrap.hpp"
#include "common/tracked/locking.hpp"
#include "common/tracked/salvage.hpp"
#include "platform/fs.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAddLimit = 2000ms;
// A killed git can leave an empty index.lock behind that blocks every later commit; one that is
// older than this and still empty belongs to no running git.
constexpr std::chrono::seconds kStaleLockAge = 60s;

bool is_stale_lock(const fs::path& lock) {
    std::error_code ec;
    const auto size = fs::file_size(lock, ec);
    if (ec || size != 0) {
        return false;
    }
    const auto modified = platform::modification_time(lock);
    if (!modified) {
        return false;
    }
    const auto now = std::chrono::system_clock::now();
    if (*modified > now) {
        return false;
    }
    return std::chrono::floor<std::chrono::seconds>(now - *modified) > kStaleLockAge;
}

void clear_stale_index_lock(const fs::path& lock) {
    if (!is_stale_lock(lock)) {
        return;
    }
    const std::string where = owlery::git_path_text(lock);
    std::error_code ec;
    fs::remove(lock, ec);
    const std::string line =
        ec ? "WARNING: failed to remove stale index.lock at " + where + ": " + base::error_text(ec) +
                 " (continuing)\n"
           : "tracked: removed stale index.lock at " + where + " (>60s old, 0 bytes)\n";
    base::write_stderr(line);
}

// The administrative directory a worktree's ".git" file names, when the worktree is one of the
// tracked repository's: the file is a regular file (not a link, not a repository of its own)
// whose "gitdir:" line names a directory under <bare>/worktrees/, and that directory's own
// "gitdir" file names this ".git" back, as git keeps the two linked. Any other ".git" belongs to
// somebody else, and the library must neither commit into it nor move files out of it.
std::optional<fs::path> admin_dir_of(const fs::path& worktree, const fs::path& bare) {
    constexpr std::size_t kMaxGitFileBytes = 64 << 10;
    const fs::path git_file = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(git_file, ec))) {
        return std::nullopt;
    }
    const auto named_path = [&](const fs::path& file, std::string_view prefix,
                                const fs::path& base) -> std::optional<fs::path> {
        const auto text = platform::read_regular_file(file, kMaxGitFileBytes);
        const auto named_text = text ? git::linked_path_text(*text, prefix) : std::nullopt;
        if (!named_text) {
            return std::nullopt;
        }
        const fs::path named = platform::path_from_utf8(*named_text);
        return named.is_absolute() ? named : base / named;
    };
    const auto admin = named_path(git_file, "gitdir:", worktree);
    if (!admin || !fs::equivalent(admin->parent_path(), bare / "worktrees", ec)) {
        return std::nullopt;
    }
    const auto back = named_path(*admin / "gitdir", "", *admin);
    if (!back || !fs::equivalent(*back, git_file, ec)) {
        return std::nullopt;
    }
    return admin;
}

std::unexpected<TrackedError> not_ours(const fs::path& dir, std::string_view what) {
    return std::unexpected(
        TrackedError{WorktreeFailed{platform::path_to_utf8_lossy(dir) + " " + std::string(what) +
                                    ", not a worktree of the tracked repository; "
                                    "left untouched"}});
}

// The library's process died while its git ran in this worktree (a crash, a kill from outside),
// and the git died with it: the lock files it held stay and would refuse every later run. Under
// the agent's lock no library writer of this agent runs, and under the repository's lock none of
// the shared stash or configuration: the locks of the refs this agent's runs write (its own
// state, its branch and remote-tracking branch) and of the shared ones its sync writes under
// the repository's lock are left by nobody alive.
void clear_locks_of_dead_run(const fs::path& bare, const fs::path& admin,
                             const std::string& branch) {
    if (!git::last_run_died(admin)) {
        return;
    }
    auto lock = hold_repository();
    if (!lock) {
        return;  // the next writer's turn tries again
    }
    std::vector<fs::path> candidates = {
        bare / "refs" / "heads" / (branch + ".lock"),
        bare / "refs" / "remotes" / "origin" / (branch + ".lock"),
        bare / "refs" / "stash.lock",
        bare / "logs" / "refs" / "stash.lock",
        bare / "packed-refs.lock",
        bare / "config.lock",
    };
    std::error_code ec;
    for (fs::directory_iterator it(admin, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".lock") {
            candidates.push_back(it->path());
        }
    }
    for (const fs::path& file : candidates) {
        std::error_code removed;
        if (fs::remove(file, removed) && !removed) {
            base::write_stderr("tracked: removed " + owlery::git_path_text(file) +
                               " left by a git run whose process died\n");
        }
    }
    git::forget_last_run(admin);
}

bool mentions(const std::string& stderr_text, std::string_view needle) {
    return base::ascii_lower(stderr_text).find(needle) != std::string::npos;
}

// A failed add: the refusal's text, or the error to return at once.
std::expected<std::string, TrackedError> refusal_text(const git::GitError& error,
                                                      std::string_view timeout_text) {
    if (const auto* refused = std::get_if<git::NonZeroExit>(&error)) {
        return refused->stderr_text;
    }
    if (std::holds_alternative<git::TimedOut>(error)) {
        return std::unexpected(GitFailed{std::string(timeout_text)});
    }
    return std::unexpected(git_failure(error));
}

// A checkout in the library's own repository: the user's hooks do not run.
std::expected<void, TrackedError> add_once(const fs::path& bare,
                                           std::initializer_list<std::string_view> args,
                                           std::string_view timeout_text) {
    auto added = git::run_git_in(bare, args, std::nullopt, kAddLimit);
    if (added) {
        return {};
    }
    auto refusal = refusal_text(added.error(), timeout_text);
    if (!refusal) {
        return std::unexpected(refusal.error());
    }
    return std::unexpected(WorktreeFailed{std::move(*refusal)});
}

// A directory that holds files but is no worktree: git will not add over it.
bool needs_salvage(const TrackedError& refusal, const fs::path& dir) {
    const auto* failed = std::get_if<WorktreeFailed>(&refusal);
    return failed != nullptr && mentions(failed->text, "already exists") &&
           platform::exists_following_links(dir) && !platform::exists_following_links(dir / ".git");
}

}  // namespace

WorktreeNames worktree_names(WorktreeKind kind, std::string_view id) {
    const bool agent = kind == WorktreeKind::Agent;
    return WorktreeNames{
        agent ? owlery::agent_worktree_dir(id) : owlery::project_worktree_dir(id),
        agent ? owlery::agent_branch(id) : owlery::project_branch(id),
        std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(id),
    };
}

std::expected<void, TrackedError> add_worktree(const fs::path& bare, const WorktreeNames& names) {
    auto lock = hold_repository();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto first = add_once(bare, {"worktree", "add", names.relative, "-b", names.branch, "main"},
                          "worktree add timed out");
    if (first) {
        return {};
    }
    const auto* refused = std::get_if<WorktreeFailed>(&first.error());
    if (refused == nullptr || (!mentions(refused->text, "already exists") &&
                               !mentions(refused->text, "already used by worktree"))) {
        return first;
    }
    // The branch (or a stale record) is already there: check the existing branch out instead.
    prune_worktree_records(bare);
    return add_once(bare, {"worktree", "add", names.relative, names.branch},
                    "worktree add (fallback) timed out");
}

std::optional<fs::path> worktree_admin_dir(const fs::path& worktree) {
    return admin_dir_of(worktree, owlery::seed_repo_dir());
}

bool is_valid_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::expected<fs::path, TrackedError> ensure_worktree(WorktreeKind kind, std::string_view id) {
    if (!is_valid_id(id)) {
        return std::unexpected(InvalidId{std::string(id)});
    }
    auto lock = hold_worktree(kind == WorktreeKind::Agent ? "agent" : "project", id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto bare_path = ensure_tracked_repo();
    if (!bare_path) {
        return std::unexpected(bare_path.error());
    }
    prune_worktree_records(*bare_path);
    const WorktreeNames names = worktree_names(kind, id);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(names.dir, ec))) {
        return not_ours(names.dir, "is a symbolic link");
    }
    if (platform::entry_exists(names.dir / ".git")) {
        const auto admin = admin_dir_of(names.dir, *bare_path);
        if (!admin) {
            return not_ours(names.dir, "holds a .git of its own");
        }
        clear_stale_index_lock(*admin / "index.lock");
        clear_locks_of_dead_run(*bare_path, *admin, names.branch);
        (void)finish_interrupted_salvage(names);
        return names.dir;
    }
    auto added = add_worktree(*bare_path, names);
    if (!added && needs_salvage(added.error(), names.dir)) {
        // Whatever the salvage meets, the refusal of git's own attempt is what the caller sees.
        const auto salvaged =
            salvage_worktree(names, [&] { return add_worktree(*bare_path, names).has_value(); });
        if (salvaged) {
            return names.dir;
        }
    }
    if (added) {
        (void)finish_interrupted_salvage(names);
    }
    return base::transform(std::move(added), [&] { return names.dir; });
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
    if (!is_valid_id(agent_id)) {
        return std::unexpected(InvalidId{std::string(agent_id)});
    }
    auto lock = hold_worktree("agent", agent_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto worktree = ensure_worktree(WorktreeKind::Agent, agent_id);
    if (worktree) {
        sync::ensure_origin_remote(*worktree);
    }
    return worktree;
}

}  // namespace orv::tracked
