#include <orv/tracked/payload.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <orv/base/expected.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/runner.hpp>
#include <orv/git/stamp.hpp>
#include <orv/git/stamp_cache.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/contention.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/mend.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A run of the staging or the commit: add and commit take the worktree's index lock.
git::GitRun payload_run(const fs::path& worktree, std::vector<std::string> args,
                        std::chrono::milliseconds limit, std::optional<std::string> input = {}) {
    return {.place = git::Place::Worktree,
            .dir = worktree,
            .args = std::move(args),
            .input = std::move(input),
            .limit = limit,
            .takes_locks = true};
}

std::expected<std::string, TrackedError> run_taking_index_lock(
    const fs::path& worktree, std::vector<std::string> args, std::chrono::milliseconds limit,
    std::optional<std::string> input = std::nullopt) {
    return base::transform_error(
        git::run_git(payload_run(worktree, std::move(args), limit, std::move(input))), git_failure);
}

// The bytes git reads to stage a payload path: a file's size, or those of every file under a
// directory (git adds what it holds); a link counts as its own few bytes, a missing path as
// none. A directory of a million entries is not walked to its end: past that the limit is at its
// longest anyway.
std::uint64_t bytes_at(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_directory(status)) {
        const auto size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
        return ec ? 0 : size;
    }
    constexpr int kMostEntries = 1'000'000;
    std::uint64_t total = 0;
    int seen = 0;
    for (fs::recursive_directory_iterator it(path, ec);
         !ec && it != fs::end(it) && ++seen < kMostEntries; it.increment(ec)) {
        std::error_code entry;
        if (it->is_regular_file(entry) && !it->is_symlink(entry)) {
            total += it->file_size(entry);
        }
    }
    return total;
}

// What the payload is, for its runs' limits (limits::payload_limit).
struct PayloadSize {
    std::uint64_t bytes = 0;
    std::uint64_t paths = 0;
};

PayloadSize size_of(const fs::path& worktree, std::span<const std::string> paths) {
    PayloadSize size{0, paths.size()};
    for (const std::string& path : paths) {
        size.bytes += bytes_at(worktree / platform::path_from_utf8(path));
    }
    return size;
}

std::chrono::milliseconds limit_for(std::chrono::milliseconds base, const PayloadSize& size) {
    return git::limits::payload_limit(base, size.bytes, size.paths, platform::cpu_contention());
}
thread_local const StagedCheck* staged_check = nullptr;

// One path: the way every path was staged before the batch, and still the way to find which path
// fails and to leave staged exactly what was staged before it.
std::expected<void, TrackedError> stage_one(const fs::path& worktree, const std::string& path,
                                            std::chrono::milliseconds limit) {
    const std::array<std::string, 1> one = {path};
    return base::discard_value(run_taking_index_lock(worktree,
                                                     {"--literal-pathspecs", "add", "--", path},
                                                     limit_for(limit, size_of(worktree, one))));
}

// The worktree's index as it was before a batch, kept under a second name of the same file
// (owlery::kSavedIndexName): git never writes an index in place (it writes index.lock and renames
// that over the index), so the second name keeps the old content whatever git does next, and
// keeping it costs no copy.
struct SavedIndex {
    fs::path index;
    fs::path saved;
};

// Nothing when there is no index file to keep (or the file system has no second names): the
// caller then stages one path at a time, which needs nothing put back.
std::optional<SavedIndex> save_index(const fs::path& worktree) {
    const std::optional<fs::path> git_dir = git::git_dir_of(worktree);
    if (!git_dir) {
        return std::nullopt;
    }
    SavedIndex kept{*git_dir / "index", *git_dir / owlery::kSavedIndexName};
    std::error_code ec;
    fs::remove(kept.saved, ec);  // one that a staging killed half-way left behind
    fs::create_hard_link(kept.index, kept.saved, ec);
    if (ec) {
        return std::nullopt;
    }
    return kept;
}

void forget_saved_index(const SavedIndex& kept) {
    std::error_code ignored;
    fs::remove(kept.saved, ignored);
}

// Puts the saved index back as git replaces an index: index.lock is created exclusively (as one
// more name of the saved file) and renamed over the index, so a git that holds the lock at this
// moment keeps it, and a reader sees the old index or the new one, never a mixture.
std::expected<void, TrackedError> restore_index(const SavedIndex& kept) {
    std::error_code ec;
    // Still the same file: git wrote no index (it refused before staging anything).
    if (fs::equivalent(kept.index, kept.saved, ec) && !ec) {
        forget_saved_index(kept);
        return {};
    }
    fs::path lock = kept.index;
    lock += ".lock";
    ec.clear();
    fs::create_hard_link(kept.saved, lock, ec);
    if (!ec) {
        fs::rename(lock, kept.index, ec);
        // A rename between two names of one file changes nothing and succeeds; the lock must
        // not stay either way.
        std::error_code ignored;
        fs::remove(lock, ignored);
    }
    if (ec) {
        return std::unexpected(Io{base::io_error_other(
            "the index could not be put back as it was before the paths were staged (" +
            platform::path_to_utf8_lossy(kept.index) + "): " + ec.message())});
    }
    forget_saved_index(kept);
    return {};
}

// All paths in one git run, read from its standard input (so no command line grows too long),
// with the limit of the whole payload.
std::expected<std::string, git::GitError> stage_together(const fs::path& worktree,
                                                         std::span<const std::string> paths,
                                                         std::chrono::milliseconds limit) {
    std::string listed;
    for (const std::string& path : paths) {
        listed += path;
        listed += '\0';
    }
    return git::run_git(payload_run(
        worktree, {"--literal-pathspecs", "add", "--pathspec-from-file=-", "--pathspec-file-nul"},
        limit_for(limit, size_of(worktree, paths)), std::move(listed)));
}

// A path names a file, never an option nor a pattern: with literal pathspecs, "notes[1].md" does
// not stage notes1.md, and "*.md" or ":/" stage nothing nobody named.
//
// What stays staged is what staging the paths one at a time leaves: all of them, or those before
// the first that fails and none after it. Several paths go to git in one run; git may stage some
// of them and still fail (a path it ignores fails, the others are staged), or be ended at its limit
// after writing the index. After any failure of that run the index is put back as it was and the
// paths are staged one by one, which finds the failing path and gives its error.
std::expected<void, TrackedError> stage(const fs::path& worktree,
                                        std::span<const std::string> paths,
                                        std::chrono::milliseconds limit) {
    if (paths.size() > 1) {
        if (const std::optional<SavedIndex> kept = save_index(worktree)) {
            if (stage_together(worktree, paths, limit)) {
                forget_saved_index(*kept);
                return {};
            }
            if (auto restored = restore_index(*kept); !restored) {
                return restored;
            }
        }
    }
    for (const std::string& path : paths) {
        if (auto staged = stage_one(worktree, path, limit); !staged) {
            return staged;
        }
    }
    return {};
}

// The facts of the stamp: those this process keeps when they still hold (no git run), else
// learned on a thread of their own (on this thread when none can be started). They are only
// facts: the stamp is taken from them once the paths are staged.
std::future<git::StampFacts> start_learning_stamp() {
    const fs::path dir = git::stamp_directory();
    if (std::optional<git::StampFacts> kept = git::kept_stamp_facts(dir)) {
        std::promise<git::StampFacts> ready;
        ready.set_value(std::move(*kept));
        return ready.get_future();
    }
    const auto learn = [dir] { return git::stamp_facts(dir); };
    try {
        return std::async(std::launch::async, learn);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, learn);
    }
}

// What earlier runs left in the worktree is mended before anything is staged, never after a
// commit: a commit never goes onto a detached HEAD, into a rebase, or into a worktree whose index
// has not yet followed a move of its branch (it would carry the old files back). A rebase ended
// here is counted as the sync counts one.
std::expected<void, TrackedError> mend_before_staging(std::string_view agent_id,
                                                      const fs::path& worktree) {
    const std::string branch = owlery::agent_branch(agent_id);
    const sync::Mended mended = sync::mend_worktree(branch, worktree);
    for (std::uint32_t i = 0; i < mended.ended_rebases; ++i) {
        sync::record_aborted_rebase();
    }
    if (const std::optional<std::string> refused = sync::commit_refusal(branch, worktree)) {
        std::string text = "not committed: " + *refused;
        for (const std::string& wrong : mended.still_wrong) {
            text += "; " + wrong;
        }
        return std::unexpected(WorktreeFailed{text + " (`orv repair` says more)"});
    }
    return {};
}

}  // namespace

StagedCheckScope::StagedCheckScope(StagedCheck check)
    : check_(std::move(check)), replaced_(staged_check) {
    staged_check = &check_;
}

StagedCheckScope::~StagedCheckScope() {
    staged_check = replaced_;
}

std::expected<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                                   std::span<const std::string> paths,
                                                   std::string_view message,
                                                   std::chrono::milliseconds limit,
                                                   CommitScope scope) {
    // The stamp describes where the process works, not the worktree, so its git queries need
    // nothing of the staging: they run beside it, on a thread of their own. The stamp is taken
    // (and its warning written) only for a commit that is made: never when the staging failed.
    // (A failed staging still waits for the queries, as the future is destroyed.)
    std::future<git::StampFacts> learning = start_learning_stamp();
    if (auto staged = stage(worktree, paths, limit); !staged) {
        return staged;
    }
    if (staged_check != nullptr && !(*staged_check)()) {
        // Out of the index again; the commit below then finds nothing to commit.
        std::vector<std::string> args = {"--literal-pathspecs", "reset", "-q", "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        if (auto unstaged = run_taking_index_lock(worktree, std::move(args), limit); !unstaged) {
            return std::unexpected(unstaged.error());
        }
    }
    const std::string stamp = git::format_stamp(git::take_stamp(learning.get()));
    std::string full_message(message);
    if (!stamp.empty()) {
        full_message += "\n\n" + stamp;
    }
    // The message reaches git on its standard input, never on a command line: there it would be
    // re-read by cmd.exe where `git` is a batch file (depot_tools, shims), which acts on "%", "&",
    // "^" and line breaks, and a long message would not fit Windows' 32,767 characters. Quiet:
    // git's summary of the commit (a diff of it) is work nobody reads.
    std::vector<std::string> args = {"--literal-pathspecs",   "commit", "--quiet",
                                     "--allow-empty-message", "-F",     "-"};
    if (scope == CommitScope::PathsOnly) {
        // What else the index holds (a person's own staging in the worktree) stays staged and
        // out of this commit.
        args.insert(args.end(), {"--only", "--"});
        args.insert(args.end(), paths.begin(), paths.end());
    }
    return base::discard_value(run_taking_index_lock(worktree, std::move(args),
                                                     limit_for(limit, size_of(worktree, paths)),
                                                     std::move(full_message)));
}

std::expected<void, TrackedError> commit_agent_paths(std::string_view agent_id_text,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit) {
    // Refused before the settings are read: a refused id leaves no trace, not even a home.
    return base::and_then(agent_id(agent_id_text), [&](const AgentId& id) {
        return commit_agent_paths(owlery::home_layout(), id, paths, message, limit,
                                  owlery::load_sync_settings());
    });
}

std::expected<void, TrackedError> commit_agent_paths(std::string_view agent_id_text,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit,
                                                     const owlery::SyncSettings& settings) {
    return base::and_then(agent_id(agent_id_text), [&](const AgentId& id) {
        return commit_agent_paths(owlery::home_layout(), id, paths, message, limit, settings);
    });
}

std::expected<void, TrackedError> commit_agent_paths(
    const owlery::Layout& layout, const AgentId& id, std::span<const std::string> paths,
    std::string_view message, std::chrono::milliseconds limit, const owlery::SyncSettings& settings,
    CommitScope scope) {
    auto lock = hold_worktree(layout, WorktreeKind::Agent, id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return base::and_then(
        ensure_agent_worktree(layout, id, settings), [&](const std::filesystem::path& worktree) {
            auto committed = base::and_then(mend_before_staging(id.text(), worktree), [&] {
                return stage_and_commit(worktree, paths, message, limit, scope);
            });
            // Before the sync, whose push reads every loose ref: the first commit
            // after the home passes many of them packs them.
            if (committed) {
                sync::pack_refs_if_many_loose(layout);
            }
            return committed;
        });
}

std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id_text,
                                                       std::span<const std::string> paths,
                                                       std::string_view message) {
    auto id = agent_id(agent_id_text);
    if (!id) {
        return std::unexpected(id.error());
    }
    const owlery::Layout layout = owlery::home_layout();
    // One writer per agent from the first check of its worktree to the end of its sync: a second
    // writer's commit or stash in between would pull the worktree from under this one.
    auto lock = hold_worktree(layout, WorktreeKind::Agent, *id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // The settings are read once: for the remote's wiring and for the sync after the commit.
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (auto committed =
            commit_agent_paths(layout, *id, paths, message, git::limits::kPayloadRun, settings);
        !committed) {
        return committed;
    }
    sync::sync_after_commit(owlery::agent_branch(id->text()), layout.agent(id->text()), settings);
    return {};
}

}  // namespace orv::tracked
