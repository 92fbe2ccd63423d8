#include "common/tracked/payload.hpp"

#include <optional>
#include <vector>

#include "base/console.hpp"
#include "base/expected.hpp"
#include "common/git/identity.hpp"
#include "common/git/index_lock.hpp"
#include "common/git/runner.hpp"
#include "common/git/stamp.hpp"
#include "common/owlery/home.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/locking.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPayloadLimit = 500ms;

// add and commit take the worktree's index lock; see git/index_lock.hpp.
std::expected<std::string, TrackedError> run_taking_index_lock(const fs::path& worktree,
                                                               std::span<const std::string> args,
                                                               std::chrono::milliseconds limit) {
    return base::transform_error(git::run_git_in_worktree(worktree, args, std::nullopt, limit),
                                 git_failure);
}

}  // namespace

std::expected<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                                   std::span<const std::string> paths,
                                                   std::string_view message,
                                                   std::chrono::milliseconds limit) {
    for (const std::string& path : paths) {
        // A path names a file, never an option ("--") nor a pattern: with literal pathspecs,
        // "notes[1].md" does not stage notes1.md, and "*.md" or ":/" stage nothing nobody named.
        const std::vector<std::string> add = {"--literal-pathspecs", "add", "--", path};
        if (auto staged = run_taking_index_lock(worktree, add, limit); !staged) {
            return std::unexpected(staged.error());
        }
    }
    // The stamp describes where the process works, not the worktree.
    const std::string stamp = git::format_stamp(git::stamp_current_dir());
    std::string full_message(message);
    if (!stamp.empty()) {
        full_message += "\n\n" + stamp;
    }
    const std::vector<std::string> commit = {"commit", "--allow-empty-message", "-m", full_message};
    return base::discard_value(run_taking_index_lock(worktree, commit, limit));
}

std::expected<void, TrackedError> commit_agent_paths(std::string_view agent_id,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit) {
    if (!is_valid_id(agent_id)) {
        return std::unexpected(InvalidId{std::string(agent_id)});
    }
    auto lock = hold_worktree("agent", agent_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return base::and_then(ensure_agent_worktree(agent_id),
                          [&](const std::filesystem::path& worktree) {
                              return stage_and_commit(worktree, paths, message, limit);
                          });
}

std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       std::span<const std::string> paths,
                                                       std::string_view message) {
    // One writer per agent from the first check of its worktree to the end of its sync: a second
    // writer's commit or stash in between would pull the worktree from under this one.
    if (!is_valid_id(agent_id)) {
        return std::unexpected(InvalidId{std::string(agent_id)});
    }
    auto lock = hold_worktree("agent", agent_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto committed = commit_agent_paths(agent_id, paths, message, kPayloadLimit); !committed) {
        return committed;
    }
    sync::sync_after_commit(owlery::agent_branch(agent_id), owlery::agent_worktree_dir(agent_id));
    return {};
}

}  // namespace orv::tracked
