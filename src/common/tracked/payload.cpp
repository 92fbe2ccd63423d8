#include "common/tracked/payload.hpp"

#include <future>
#include <optional>
#include <system_error>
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

// One path: the way every path was staged before the batch, and still the way to find which path
// fails and to leave staged exactly what was staged before it.
std::expected<void, TrackedError> stage_one(const fs::path& worktree, const std::string& path,
                                            std::chrono::milliseconds limit) {
    const std::vector<std::string> add = {"--literal-pathspecs", "add", "--", path};
    return base::discard_value(run_taking_index_lock(worktree, add, limit));
}

// A path names a file, never an option nor a pattern: with literal pathspecs, "notes[1].md" does
// not stage notes1.md, and "*.md" or ":/" stage nothing nobody named. All paths go to one git
// run, read from its standard input (so no command line grows too long); git stages none of them
// when one names nothing, and then the paths are staged one by one, in order, so that the error
// and what stays staged are those of staging them one at a time.
std::expected<void, TrackedError> stage(const fs::path& worktree,
                                        std::span<const std::string> paths,
                                        std::chrono::milliseconds limit) {
    if (paths.empty()) {
        return {};
    }
    if (paths.size() > 1) {
        std::string listed;
        for (const std::string& path : paths) {
            listed += path;
            listed += '\0';
        }
        const std::vector<std::string> add = {"--literal-pathspecs", "add",
                                              "--pathspec-from-file=-", "--pathspec-file-nul"};
        auto batch = git::run_git_in_worktree(worktree, add, listed, limit);
        if (batch) {
            return {};
        }
        if (!std::holds_alternative<git::NonZeroExit>(batch.error())) {
            return std::unexpected(git_failure(batch.error()));
        }
    }
    for (const std::string& path : paths) {
        if (auto staged = stage_one(worktree, path, limit); !staged) {
            return staged;
        }
    }
    return {};
}

// The stamp text, computed on a thread of its own; on this thread when none can be started.
std::future<std::string> start_stamp() {
    const auto stamp_text = [] { return git::format_stamp(git::stamp_current_dir()); };
    try {
        return std::async(std::launch::async, stamp_text);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, stamp_text);
    }
}

}  // namespace

std::expected<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                                   std::span<const std::string> paths,
                                                   std::string_view message,
                                                   std::chrono::milliseconds limit) {
    // The stamp describes where the process works, not the worktree, so its git queries need
    // nothing of the staging: they run beside it, on a thread of their own, and the commit waits
    // for them. (A failed staging still waits for them, as the future is destroyed.)
    std::future<std::string> stamped = start_stamp();
    if (auto staged = stage(worktree, paths, limit); !staged) {
        return staged;
    }
    const std::string stamp = stamped.get();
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
