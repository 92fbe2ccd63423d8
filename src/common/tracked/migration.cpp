#include <orv/tracked/migration.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <orv/base/io_error.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/tracked/info_upkeep.hpp>
#include <orv/tracked/layout.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>
#include <orv/base/io_error.hpp>
#include <orv/git/limits.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/info_upkeep.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

// The migration ensures worktrees, which bootstraps, which migrates again: the nested call on
// the same thread must return at once.
thread_local bool migration_running = false;

// Clears the flag on every way out, an exception included, so that one failed run cannot switch
// the migration off for the rest of the thread's life.
struct RunningGuard {
    RunningGuard() { migration_running = true; }
    ~RunningGuard() { migration_running = false; }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
};

// Per-file messages show paths as the platform writes them; the .git messages use git's form.
// The existence tests follow links: a dangling link, or anything that cannot be looked at, counts
// as absent.
using platform::exists_following_links;

// A leftover repository from an arrangement long gone. Only a real directory is deleted: a file
// or a link named .git is somebody's data, not our ghost.
void remove_ghost_git(const fs::path& tracked) {
    const fs::path ghost = tracked / ".git";
    if (!exists_following_links(ghost)) {
        return;
    }
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(ghost, ec);
    if (!ec && !fs::is_directory(own)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (!ec) {
        platform::remove_tree(ghost, ec);
    }
    if (ec) {
        platform::write_stderr("WARNING: failed to remove ghost tracked/.git/ at " +
                               owlery::git_path_text(ghost) + ": " + platform::error_text(ec) +
                               " (continuing)\n");
        return;
    }
    platform::write_stderr("tracked: removed Phase 23-era ghost .git/ at " +
                           owlery::git_path_text(ghost) + "\n");
}

// The agent a legacy file name belongs to. Only the first matching ending is taken off, so
// "quill.log.md" names the agent "quill.log", which no id can be.
std::optional<std::string> legacy_stem(std::string_view name) {
    for (const owlery::LegacyFile& file : owlery::kLegacyFiles) {
        if (name.ends_with(file.ending)) {
            name.remove_suffix(file.ending.size());
            return std::string(name);
        }
    }
    return std::nullopt;
}

// The name first: the tracked directory's own entries (seed, agents, ...) are not looked at.
std::optional<std::string> agent_of_entry(const fs::directory_entry& entry) {
    const auto name = platform::path_to_utf8(entry.path().filename());
    if (!name) {
        return std::nullopt;
    }
    auto stem = legacy_stem(*name);
    if (!stem || owlery::is_layout_name(*stem) || !is_valid_id(*stem)) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (ec || !(fs::is_regular_file(own) || fs::is_symlink(own))) {
        return std::nullopt;
    }
    return stem;
}

// The agent whose migration a kill cut off: its mark is still there.
std::optional<std::string> agent_of_mark(const fs::directory_entry& entry) {
    const auto name = platform::path_to_utf8(entry.path().filename());
    auto owner = name ? owlery::migration_mark_owner(*name) : std::nullopt;
    if (!owner || !is_valid_id(*owner)) {
        return std::nullopt;
    }
    return owner;
}

// Ids in ascending byte order, so agents are always handled in the same order.
std::expected<std::set<std::string>, TrackedError> find_legacy_agents(const fs::path& tracked) {
    std::error_code ec;
    fs::directory_iterator it(tracked, ec);
    if (ec) {
        return std::unexpected(TrackedError{Io{base::io_error_from(ec)}});
    }
    std::set<std::string> agents;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (auto agent = agent_of_entry(*it)) {
            agents.insert(std::move(*agent));
        } else if (auto marked = agent_of_mark(*it)) {
            agents.insert(std::move(*marked));
        }
    }
    return agents;
}

struct Move {
    fs::path legacy;
    std::string name;  // in the worktree
};

// Only regular files move: a link could point anywhere, and moving its target's content into
// the repository is not the user's intent.
std::optional<Move> legacy_move(const fs::path& legacy, std::string_view name) {
    if (!exists_following_links(legacy)) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(legacy, ec);
    if (ec) {
        platform::write_stderr("WARNING: cannot stat legacy file " +
                               platform::path_to_utf8_lossy(legacy) + ": " +
                               platform::error_text(ec) + "\n");
        return std::nullopt;
    }
    if (fs::is_symlink(own)) {
        platform::write_stderr("WARNING: skipping symlinked legacy file " +
                               platform::path_to_utf8_lossy(legacy) + "\n");
        return std::nullopt;
    }
    if (!fs::is_regular_file(own)) {
        platform::write_stderr("WARNING: skipping non-regular legacy file " +
                               platform::path_to_utf8_lossy(legacy) + "\n");
        return std::nullopt;
    }
    return Move{legacy, std::string(name)};
}

std::vector<Move> legacy_moves(const fs::path& tracked, const std::string& id) {
    std::vector<Move> moves;
    for (const owlery::LegacyFile& file : owlery::kLegacyFiles) {
        const fs::path legacy = tracked / platform::path_from_utf8(id + std::string(file.ending));
        if (auto move = legacy_move(legacy, file.new_name)) {
            moves.push_back(std::move(*move));
        }
    }
    return moves;
}

// Whether the file is now at `destination`. A file that could not even be copied stays where it
// was, to be found again by the next run.
bool move_to(const Move& move, const fs::path& destination) {
    std::error_code ec;
    fs::rename(move.legacy, destination, ec);
    if (!ec) {
        return true;
    }
    fs::copy_file(move.legacy, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        platform::write_stderr(
            "WARNING: cannot migrate " + platform::path_to_utf8_lossy(move.legacy) +
            ": rename failed and copy failed (" + platform::error_text(ec) + ")\n");
        return false;
    }
    fs::remove(move.legacy, ec);
    if (ec) {
        platform::write_stderr("WARNING: copied " + platform::path_to_utf8_lossy(move.legacy) +
                               " to " + platform::path_to_utf8_lossy(destination) +
                               " but could not remove legacy: " + platform::error_text(ec) + "\n");
    }
    return true;
}

// Whether the worktree's `names` hold anything HEAD does not (changed, staged, or untracked). A
// query that fails counts as yes: nothing is overwritten on a guess.
bool holds_uncommitted(const fs::path& worktree, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--no-optional-locks", "--literal-pathspecs",   "status",
                                     "--porcelain",         "--untracked-files=all", "--"};
    args.insert(args.end(), names.begin(), names.end());
    const auto listed = git::run_git({.place = git::Place::Worktree,
                                      .dir = worktree,
                                      .args = std::move(args),
                                      .limit = git::limits::kLocalQuery});
    return !listed || !listed->empty();
}

// Where a legacy file goes: its place in the worktree, unless that holds changes nobody committed
// (an agent of this version wrote it, and an old one or a restored backup put the legacy file
// back); then beside it, under a name that says what it is, and the place is left as it is.
// Nothing when the legacy file holds what the place does: it is only removed.
std::optional<std::string> place_for(const Move& move, const fs::path& worktree,
                                     const std::string& stamp) {
    const fs::path destination = worktree / platform::path_from_utf8(move.name);
    if (!platform::entry_exists(destination) || !holds_uncommitted(worktree, {move.name})) {
        return move.name;
    }
    const auto legacy = platform::read_file(move.legacy);
    const auto live = platform::read_file(destination);
    if (legacy && live && *legacy == *live) {
        std::error_code ec;
        fs::remove(move.legacy, ec);
        return std::nullopt;
    }
    const std::string kept = owlery::legacy_kept_name(move.name, stamp);
    platform::write_stderr(
        "tracked: kept legacy file " + platform::path_to_utf8_lossy(move.legacy) + " as " +
        platform::path_to_utf8_lossy(worktree / kept) + ": " +
        platform::path_to_utf8_lossy(destination) + " holds changes nobody committed\n");
    return kept;
}

// The names a migration cut off before its commit brought into the worktree.
std::vector<std::string> marked_names(const fs::path& mark) {
    std::vector<std::string> names;
    const std::string text = platform::read_regular_file(mark, 1 << 16).value_or(std::string());
    for (std::string_view line : base::split(text, '\n')) {
        if (!line.empty()) {
            names.emplace_back(line);
        }
    }
    return names;
}

void add_name(std::vector<std::string>& names, std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
}

std::string commit_message(std::string_view id, bool orphan_recovery) {
    std::string message = "migrate: " + std::string(id) + " \xE2\x80\x94 import legacy flat layout";
    if (orphan_recovery) {
        message += " (orphan recovery)";
    }
    return message;
}

// True when the agent's files were committed. A mark beside the legacy files lists what the
// migration brings into the worktree before it moves anything, and goes once that is committed:
// a kill in between leaves the mark, and the next migration commits what it lists.
bool migrate_agent(const owlery::Layout& layout, const std::string& id, bool orphan_recovery) {
    const std::vector<Move> moves = legacy_moves(layout.tracked(), id);
    const fs::path mark = layout.migration_mark(id);
    std::vector<std::string> names = marked_names(mark);
    if (moves.empty() && !platform::entry_exists(mark)) {
        return false;
    }
    const auto checked = agent_id(id);
    if (!checked) {
        platform::write_stderr("WARNING: cannot create worktree for " + id + ": " +
                               checked.error().message() +
                               " (skipping migration for this agent)\n");
        return false;
    }
    // An agent busy with another writer is migrated by a later call.
    auto lock = hold_worktree(layout, WorktreeKind::Agent, *checked, std::chrono::milliseconds(0));
    if (!lock) {
        return false;
    }
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    auto worktree = ensure_agent_worktree(layout, *checked, settings);
    if (!worktree) {
        platform::write_stderr("WARNING: cannot create worktree for " + id + ": " +
                               message(worktree.error()) +
                               " (skipping migration for this agent)\n");
        return false;
    }
    const std::string stamp = git::format_compact_utc(std::chrono::system_clock::now());
    std::vector<std::pair<const Move*, std::string>> placed;
    for (const Move& move : moves) {
        if (auto name = place_for(move, *worktree, stamp)) {
            add_name(names, *name);
            placed.emplace_back(&move, std::move(*name));
        }
    }
    add_name(names, std::string(owlery::kAgentInfoName));
    std::string listed;
    for (const std::string& name : names) {
        listed += name + "\n";
    }
    if (!placed.empty()) {
        if (auto marked = owlery::write_file_atomic(mark, listed); !marked) {
            platform::write_stderr("WARNING: cannot mark the migration of " + id + " at " +
                                   platform::path_to_utf8_lossy(mark) + ": " +
                                   marked.error().message() +
                                   " (skipping migration for this agent)\n");
            return false;
        }
    }
    std::vector<std::string> moved;
    for (const auto& [move, name] : placed) {
        if (move_to(*move, *worktree / platform::path_from_utf8(name))) {
            moved.push_back(name);
        }
    }
    // An info.json that was already there still belongs in the migration commit.
    (void)import_agent_info(*checked);
    // What this run placed and could not move is no file of the migration's (a directory of that
    // name, say); what a run a kill cut off placed is, when it is a file there.
    std::erase_if(names, [&](const std::string& name) {
        const bool placed_here = std::any_of(placed.begin(), placed.end(),
                                             [&](const auto& p) { return p.second == name; });
        const bool moved_here = std::find(moved.begin(), moved.end(), name) != moved.end();
        std::error_code ec;
        const fs::path file = *worktree / platform::path_from_utf8(name);
        return (placed_here && !moved_here) || !fs::is_regular_file(fs::symlink_status(file, ec));
    });
    const auto forget_mark = [&] {
        std::error_code ignored;
        fs::remove(mark, ignored);
    };
    if (names.empty()) {
        forget_mark();
        return false;
    }
    auto committed =
        commit_agent_paths(layout, *checked, names, commit_message(id, orphan_recovery),
                           git::limits::kMigrationCommit, settings, CommitScope::PathsOnly);
    if (!committed) {
        // Committed already (by the try a kill cut off, just before it): nothing is left to do.
        if (!holds_uncommitted(*worktree, names)) {
            forget_mark();
            return false;
        }
        platform::write_stderr("WARNING: migration commit failed for " + id + ": " +
                               message(committed.error()) +
                               " (files moved on disk but not committed)\n");
        return false;
    }
    forget_mark();
    return true;
}

}  // namespace

std::expected<std::uint32_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
    if (migration_running) {
        return 0;
    }
    RunningGuard guard;
    // The migration's lock file lies inside the layout.
    if (auto checked = check_layout_has_no_links(); !checked) {
        return std::unexpected(checked.error());
    }
    // A writer that finds another migrating leaves the files to it (or to its own next call);
    // waiting could deadlock, since each may hold an agent's lock the other needs.
    auto lock = owlery::lock_migration(std::chrono::milliseconds(0));
    if (!lock) {
        return 0;
    }
    const owlery::Layout layout = owlery::ensure_tracked_dir(owlery::home_layout());
    remove_ghost_git(layout.tracked());
    auto agents = find_legacy_agents(layout.tracked());
    if (!agents) {
        return std::unexpected(agents.error());
    }
    std::uint32_t migrated = 0;
    for (const std::string& id : *agents) {
        if (migrate_agent(layout, id, orphan_recovery)) {
            ++migrated;
        }
    }
    if (migrated > 0) {
        platform::write_stderr("migrated " + std::to_string(migrated) +
                               " agents to forked layout\n");
    }
    return migrated;
}

}  // namespace orv::tracked
