#include "common/tracked/worktree.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/base/console.hpp"
#include "common/base/utf8.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/bootstrap.hpp"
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

struct WorktreeNames {
    fs::path dir;
    std::string branch;
    std::string relative;  // as seen from the bare repository
};

WorktreeNames names_for(WorktreeKind kind, std::string_view id) {
    const bool agent = kind == WorktreeKind::Agent;
    return WorktreeNames{
        agent ? owlery::agent_worktree_dir(id) : owlery::project_worktree_dir(id),
        agent ? owlery::agent_branch(id) : owlery::project_branch(id),
        std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(id),
    };
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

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
        ec ? "WARNING: failed to remove stale index.lock at " + where + ": " + ec.message() +
                 " (continuing)\n"
           : "tracked: removed stale index.lock at " + where + " (>60s old, 0 bytes)\n";
    base::write_stderr(line);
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
    return std::unexpected(tracked_error_from_git(error));
}

std::expected<fs::path, TrackedError> add_worktree(const std::string& bare,
                                                   const WorktreeNames& names) {
    auto added = git::run_git(std::vector<std::string>{"-C", bare, "worktree", "add",
                                                       names.relative, "-b", names.branch, "main"},
                              std::nullopt, kAddLimit);
    if (added) {
        return names.dir;
    }
    auto first = refusal_text(added.error(), "worktree add timed out");
    if (!first) {
        return std::unexpected(first.error());
    }
    if (!mentions(*first, "already exists") && !mentions(*first, "already used by worktree")) {
        return std::unexpected(WorktreeFailed{*first});
    }

    // The branch (or a stale record) is already there: check the existing branch out instead.
    prune_worktree_records(bare);
    auto retried = git::run_git(
        std::vector<std::string>{"-C", bare, "worktree", "add", names.relative, names.branch},
        std::nullopt, kAddLimit);
    if (retried) {
        return names.dir;
    }
    auto second = refusal_text(retried.error(), "worktree add (fallback) timed out");
    if (!second) {
        return std::unexpected(second.error());
    }
    if (mentions(*second, "already exists") && entry_exists(names.dir) &&
        !entry_exists(names.dir / ".git")) {
        // The directory holds files but is no worktree; git will not add over it.
        auto salvaged = salvage_worktree(bare, names.relative, names.branch, names.dir, kAddLimit);
        if (salvaged) {
            return *salvaged;
        }
    }
    return std::unexpected(WorktreeFailed{*second});
}

}  // namespace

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
    auto bare_path = ensure_tracked_repo();
    if (!bare_path) {
        return std::unexpected(bare_path.error());
    }
    const std::string bare = platform::path_to_utf8_lossy(*bare_path);
    prune_worktree_records(bare);
    const WorktreeNames names = names_for(kind, id);
    if (entry_exists(names.dir / ".git")) {
        clear_stale_index_lock(*bare_path / "worktrees" / std::string(id) / "index.lock");
        return names.dir;
    }
    return add_worktree(bare, names);
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
    auto worktree = ensure_worktree(WorktreeKind::Agent, agent_id);
    if (worktree) {
        sync::ensure_origin_remote(*worktree);
    }
    return worktree;
}

}  // namespace orv::tracked
