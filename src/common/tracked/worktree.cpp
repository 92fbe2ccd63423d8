#include <orv/tracked/worktree.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/refusal.hpp>
#include <orv/git/run_marker.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/salvage.hpp>

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
        // Dated in the future (a clock set back since it was made): its age cannot be told, and
        // it would never grow old enough. It is dated now instead, and ages from here.
        fs::last_write_time(lock, fs::file_time_type::clock::now(), ec);
        if (!ec) {
            platform::write_stderr("tracked: " + owlery::git_path_text(lock) +
                                   " was dated in the future; its age counts from now\n");
        }
        return false;
    }
    return std::chrono::floor<std::chrono::seconds>(now - *modified) > kStaleLockAge &&
           !platform::file_held_open(lock);
}

void clear_stale_index_lock(const fs::path& lock) {
    if (!platform::entry_exists(lock) || !is_stale_lock(lock)) {
        return;
    }
    const std::string where = owlery::git_path_text(lock);
    std::error_code ec;
    fs::remove(lock, ec);
    const std::string line =
        ec ? "WARNING: failed to remove stale index.lock at " + where + ": " +
                 platform::error_text(ec) + " (continuing)\n"
           : "tracked: removed stale index.lock at " + where + " (>60s old, 0 bytes)\n";
    platform::write_stderr(line);
}

// The administrative directory a worktree's ".git" file names, when the worktree is one of the
// tracked repository's: the file is a regular file (not a link, not a repository of its own)
// whose "gitdir:" line names a directory under <bare>/worktrees/, and that directory's own
// "gitdir" file names this ".git" back, as git keeps the two linked. Any other ".git" belongs to
// somebody else, and the library must neither commit into it nor move files out of it.
std::optional<fs::path> admin_dir_of(const fs::path& worktree, const owlery::Layout& layout) {
    const fs::path git_file = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(git_file, ec))) {
        return std::nullopt;
    }
    const auto admin = git::git_dir_of(worktree);
    if (!admin || !fs::equivalent(admin->parent_path(), layout.worktree_records(), ec)) {
        return std::nullopt;
    }
    const auto back = git::read_linked_path(*admin / "gitdir", "", *admin);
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
// the shared stash or configuration. Of the locks this agent's runs can take (its own state, its
// branch and remote-tracking branch, and the shared ones its sync writes under the repository's
// lock), those made while the dead run ran and held open by nobody are its; a lock a person's git
// took, or any git after the run ended, stays.
void clear_locks_of_dead_run(const owlery::Layout& layout, const fs::path& admin,
                             const std::string& branch) {
    const auto run = git::dead_run(admin);
    if (!run) {
        return;
    }
    auto lock = hold_repository(layout);
    const fs::path bare = layout.seed();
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
        (void)git::remove_lock_of_dead_run(*run, file);
    }
    git::forget_dead_run(admin);
}

std::expected<void, TrackedError> write_or_fail(const fs::path& file, const std::string& text) {
    if (auto written = platform::write_file(file, text); !written) {
        return std::unexpected(Io{written.error()});
    }
    return {};
}

// A worktree whose add was cut off. With its index there the checkout was done and only the mark
// is left to go. Without it, git's small files that link the worktree and its record may be
// missing or half-written (git refuses the worktree then), and the checkout never finished: the
// files are written again as git writes them, and the checkout is done now. The directory was
// empty when the add began, so only git's own partial output is overwritten. A record whose
// "gitdir" names another directory is not this worktree's, and is left alone.
std::expected<void, TrackedError> finish_cut_off_add(const owlery::Layout& layout,
                                                     const WorktreeNames& names,
                                                     const AgentId& id) {
    const fs::path admin = layout.worktree_record(id.text());
    // Under the agent's lock no add of this worktree is under way, so git's mark of an add was
    // left by one cut off with its process.
    if (!git::marked_initializing(admin)) {
        return {};
    }
    std::error_code ec;
    const fs::path dir = fs::absolute(names.dir, ec);
    const fs::path record = fs::absolute(admin, ec);
    const auto named = platform::read_regular_file(admin / "gitdir", 64 << 10);
    if (named && named->ends_with('\n') &&
        fs::weakly_canonical(platform::path_from_utf8(base::trim(*named)), ec) !=
            fs::weakly_canonical(dir / ".git", ec)) {
        return {};
    }
    if (!platform::entry_exists(admin / "index")) {
        fs::create_directories(dir, ec);
        const std::string branch_ref = "refs/heads/" + names.branch;
        const auto linked = base::and_then(
            write_or_fail(admin / "gitdir", platform::path_to_utf8_lossy(dir / ".git") + "\n"),
            [&] { return write_or_fail(admin / "commondir", "../..\n"); });
        const auto headed = base::and_then(
            linked, [&] { return write_or_fail(admin / "HEAD", "ref: " + branch_ref + "\n"); });
        const auto pointed = base::and_then(headed, [&] {
            return write_or_fail(dir / ".git",
                                 "gitdir: " + platform::path_to_utf8_lossy(record) + "\n");
        });
        if (!pointed) {
            return std::unexpected(pointed.error());
        }
        auto checked_out = git::run_git({.place = git::Place::Worktree,
                                         .dir = names.dir,
                                         .args = {"reset", "-q", "--hard"},
                                         .limit = git::limits::kWorktreeAdd,
                                         .takes_locks = true});
        if (!checked_out) {
            return std::unexpected(git_failure(checked_out.error()));
        }
    }
    fs::remove(admin / "locked", ec);
    platform::write_stderr("tracked: finished the worktree add cut off at " +
                           owlery::git_path_text(names.dir) + "\n");
    return {};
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
std::expected<void, TrackedError> add_once(const fs::path& bare, std::vector<std::string> args,
                                           std::string_view timeout_text) {
    auto added = git::run_git({.place = git::Place::Bare,
                               .dir = bare,
                               .args = std::move(args),
                               .limit = git::limits::kWorktreeAdd,
                               .takes_locks = true});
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
    return failed != nullptr &&
           git::classify_refusal(failed->text) == git::Refusal::AlreadyExists &&
           platform::exists_following_links(dir) && !platform::exists_following_links(dir / ".git");
}

bool same_but_for_case(std::string_view a, std::string_view b) {
    return a != b && base::ascii_lower(a) == base::ascii_lower(b);
}

// Another agent (or project) whose id equals `id` but for case: Windows keeps the two in one
// directory, so "Quill" would work in quill's worktree and commit to a-quill, and a push of
// a-Quill would carry quill's history. On a system that tells them apart, the new one is refused
// when it would be made; where the directory is found without regard to case, its stored name
// tells. Refused on every platform, so that a home stays usable when it moves.
std::optional<InvalidId> case_twin(const fs::path& bare, WorktreeKind kind, std::string_view id,
                                   const WorktreeNames& names) {
    const std::string word(owlery::kind_word(kind));
    const auto refusal = [&](std::string_view other) {
        return InvalidId{std::string(id), "it differs only in case from the existing " + word +
                                              " " + std::string(other) +
                                              ", and Windows cannot keep the two apart"};
    };
    if (const auto stored = platform::stored_name(names.dir)) {
        if (same_but_for_case(*stored, id)) {
            return refusal(*stored);
        }
        return std::nullopt;  // its own directory: an existing agent
    }
    // A new one: its twin may have a directory, or only a branch.
    std::error_code ec;
    for (fs::directory_iterator it(names.dir.parent_path(), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = platform::path_to_os_text(it->path().filename());
        if (same_but_for_case(name, id)) {
            return refusal(name);
        }
    }
    // Branches are read from git's ref files rather than by a git run (a new agent's add is on a
    // commit's path): the loose ones in refs/heads and those in packed-refs.
    const std::string prefix = owlery::worktree_branch(kind, "");
    std::vector<std::string> branches;
    for (fs::directory_iterator it(bare / "refs" / "heads", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        branches.push_back(platform::path_to_os_text(it->path().filename()));
    }
    const std::string packed =
        platform::read_regular_file(bare / "packed-refs", 64 << 20).value_or("");
    for (std::string_view line : base::split(packed, '\n')) {
        constexpr std::string_view kHeads = " refs/heads/";
        if (const std::size_t at = line.find(kHeads); at != std::string_view::npos) {
            branches.emplace_back(base::trim(line.substr(at + kHeads.size())));
        }
    }
    for (const std::string& branch : branches) {
        if (branch.starts_with(prefix) && same_but_for_case(branch.substr(prefix.size()), id)) {
            return refusal(branch.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

}  // namespace

WorktreeNames worktree_names(const owlery::Layout& layout, WorktreeKind kind, const AgentId& id) {
    return WorktreeNames{layout.worktree(kind, id.text()), owlery::worktree_branch(kind, id.text()),
                         owlery::worktree_from_seed(kind, id.text())};
}

std::expected<void, TrackedError> add_worktree(const owlery::Layout& layout,
                                               const WorktreeNames& names) {
    const fs::path bare = layout.seed();
    auto lock = hold_repository(layout);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto first = add_once(bare, {"worktree", "add", names.relative, "-b", names.branch, "main"},
                          "worktree add timed out");
    if (first) {
        return {};
    }
    const auto* refused = std::get_if<WorktreeFailed>(&first.error());
    if (refused == nullptr) {
        return first;
    }
    switch (git::classify_refusal(refused->text)) {
        case git::Refusal::AlreadyExists:
        case git::Refusal::AlreadyUsedByWorktree:
            break;
        default:
            return first;
    }
    // The branch (or a stale record) is already there: check the existing branch out instead.
    prune_worktree_records(layout);
    return add_once(bare, {"worktree", "add", names.relative, names.branch},
                    "worktree add (fallback) timed out");
}

std::optional<fs::path> worktree_admin_dir(const fs::path& worktree) {
    return admin_dir_of(worktree, owlery::ensure_tracked_dir(owlery::home_layout()));
}

std::expected<fs::path, TrackedError> ensure_worktree(WorktreeKind kind, std::string_view id) {
    return base::and_then(agent_id(id), [&](const AgentId& checked) {
        return ensure_worktree(owlery::home_layout(), kind, checked);
    });
}

std::expected<fs::path, TrackedError> ensure_worktree(const owlery::Layout& layout,
                                                      WorktreeKind kind, const AgentId& id) {
    auto lock = hold_worktree(layout, kind, id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto bare_path = ensure_tracked_repo(layout);
    if (!bare_path) {
        return std::unexpected(bare_path.error());
    }
    prune_worktree_records(layout);
    const WorktreeNames names = worktree_names(layout, kind, id);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(names.dir, ec))) {
        return not_ours(names.dir, "is a symbolic link");
    }
    if (auto twin = case_twin(*bare_path, kind, id.text(), names)) {
        return std::unexpected(*twin);
    }
    if (auto finished = finish_cut_off_add(layout, names, id); !finished) {
        return std::unexpected(finished.error());
    }
    if (platform::entry_exists(names.dir / ".git")) {
        const auto admin = admin_dir_of(names.dir, layout);
        if (!admin) {
            return not_ours(names.dir, "holds a .git of its own");
        }
        clear_locks_of_dead_run(layout, *admin, names.branch);
        clear_stale_index_lock(*admin / "index.lock");
        (void)finish_interrupted_salvage(names);
        return names.dir;
    }
    // A directory without its ".git" (gone, emptied, or never made) leaves a record that only a
    // prune takes away; the layout around it may look unchanged, so the prune looks anyway.
    prune_worktree_records(layout, /*look_anyway=*/true);
    auto added = add_worktree(layout, names);
    if (!added && needs_salvage(added.error(), names.dir)) {
        // Whatever the salvage meets, the refusal of git's own attempt is what the caller sees.
        const auto salvaged =
            salvage_worktree(names, [&] { return add_worktree(layout, names).has_value(); });
        if (salvaged) {
            return names.dir;
        }
    }
    if (added) {
        (void)finish_interrupted_salvage(names);
    }
    return base::transform(std::move(added), [&] { return names.dir; });
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id_text) {
    return base::and_then(agent_id(agent_id_text), [](const AgentId& id) {
        return ensure_agent_worktree(owlery::home_layout(), id, owlery::load_sync_settings());
    });
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id_text,
                                                            const owlery::SyncSettings& settings) {
    return base::and_then(agent_id(agent_id_text), [&](const AgentId& id) {
        return ensure_agent_worktree(owlery::home_layout(), id, settings);
    });
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(const owlery::Layout& layout,
                                                            const AgentId& id,
                                                            const owlery::SyncSettings& settings) {
    auto lock = hold_worktree(layout, WorktreeKind::Agent, id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto worktree = ensure_worktree(layout, WorktreeKind::Agent, id);
    if (worktree) {
        sync::ensure_origin_remote(*worktree, settings);
    }
    return worktree;
}

}  // namespace orv::tracked
