/*
 * Computes the paths, branch names and lock names of a home from its root and an id, without
 * looking at the disk or creating anything. The path methods build on one another from the root
 * outward, so a change to one such as tracked() moves everything below it. The free functions give
 * the matching names on git's side and both write and read the names of salvaged directories. Ids
 * and names are used as given, so checking them is up to the caller.
 */
#include <orv/owlery/layout.hpp>

#include <utility>

#include <orv/platform/fs.hpp>

namespace orv::owlery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSalvageMark = ".salvage-";
// Eight digits of date, the T and six digits of time: 8 + 1 + 6 = 15.
constexpr std::size_t kSalvageStampSize = 15;  // yyyymmddThhmmss

// The name must be relative: joining an absolute path would replace dir instead of extending it.
fs::path below(const fs::path& dir, std::string_view name) {
    return dir / platform::path_from_utf8(name);
}

}  // namespace

fs::path Layout::settings() const {
    return home / "settings.json";
}

fs::path Layout::settings_lock() const {
    return home / "settings.json.lock";
}

fs::path Layout::owlery() const {
    return home / "owlery";
}

fs::path Layout::owlery_agent(std::string_view id) const {
    return below(owlery(), id);
}

fs::path Layout::owlery_info(std::string_view id) const {
    return below(owlery_agent(id), kAgentInfoName);
}

fs::path Layout::psyches() const {
    return home / "psyches";
}

fs::path Layout::tracked() const {
    return psyches() / "tracked";
}

fs::path Layout::seed() const {
    return tracked() / "seed";
}

fs::path Layout::agents() const {
    return tracked() / "agents";
}

fs::path Layout::projects() const {
    return tracked() / "projects";
}

// ensure_tracked_dir takes a held lock in here as proof that tracked() exists, so this directory
// must stay below it.
fs::path Layout::locks() const {
    return tracked() / ".locks";
}

fs::path Layout::worktree(WorktreeKind kind, std::string_view id) const {
    return below(kind == WorktreeKind::Agent ? agents() : projects(), id);
}

fs::path Layout::agent(std::string_view id) const {
    return worktree(WorktreeKind::Agent, id);
}

fs::path Layout::agent_info(std::string_view id) const {
    return below(agent(id), kAgentInfoName);
}

// The name is git's own: a repository keeps its records of linked worktrees under worktrees.
fs::path Layout::worktree_records() const {
    return seed() / "worktrees";
}

fs::path Layout::worktree_record(std::string_view name) const {
    return below(worktree_records(), name);
}

// Agents and projects share one lock directory, so the kind is part of the name: agent a1 gets
// agent-a1.lock and project a1 gets project-a1.lock.
fs::path Layout::worktree_lock(WorktreeKind kind, std::string_view id) const {
    return below(locks(), std::string(kind_word(kind)) + "-" + std::string(id) + ".lock");
}

fs::path Layout::repository_lock() const {
    return locks() / "repository.lock";
}

fs::path Layout::migration_lock() const {
    return locks() / "migration.lock";
}

fs::path Layout::replays() const {
    return tracked() / ".replay";
}

// A slash in the branch stays a path separator: x/y gives .replay/x/y.scratch, one directory
// deeper.
fs::path Layout::replay_scratch(std::string_view branch) const {
    return below(replays(), std::string(branch) + ".scratch");
}

fs::path Layout::remote_runs() const {
    return below(seed(), "orv-remote-runs");
}

fs::path Layout::watch_lock() const {
    return below(locks(), "watch.lock");
}

fs::path Layout::watch_record() const {
    return below(locks(), "watch.json");
}

fs::path Layout::housekeeping_record() const {
    return seed() / "orv-housekept";
}

fs::path Layout::worktree_check_record() const {
    return seed() / "orv-worktrees-checked";
}

// Parents stand before what lies below them, so a walk in this order meets psyches() before
// tracked(), and seed() before its worktree records.
std::vector<fs::path> Layout::real_directories() const {
    return {psyches(), tracked(), seed(), agents(), projects(), locks(), worktree_records()};
}

Layout layout_at(fs::path home) {
    return Layout{std::move(home)};
}

std::string agent_branch(std::string_view id) {
    return std::string(kAgentBranchPrefix) + std::string(id);
}

std::string removed_agent_ref(std::string_view id) {
    return std::string(kRemovedAgentRefs) + agent_branch(id);
}

std::string project_branch(std::string_view name) {
    return std::string(kProjectBranchPrefix) + std::string(name);
}

std::string worktree_branch(WorktreeKind kind, std::string_view id) {
    return kind == WorktreeKind::Agent ? agent_branch(id) : project_branch(id);
}

// Relative to seed(), as in ../agents/a1, with forward slashes on every platform. The directory
// names repeat those in agents() and projects() and must change with them.
std::string worktree_from_seed(WorktreeKind kind, std::string_view id) {
    return std::string("../") + (kind == WorktreeKind::Agent ? "agents" : "projects") + "/" +
           std::string(id);
}

// These words are part of the lock file names, so programs using different words would not exclude
// each other.
std::string_view kind_word(WorktreeKind kind) {
    return kind == WorktreeKind::Agent ? "agent" : "project";
}

bool is_layout_name(std::string_view name) {
    return name == "seed" || name == "agents" || name == "projects";
}

std::string salvage_name(std::string_view name, std::string_view stamp) {
    return std::string(name) + std::string(kSalvageMark) + std::string(stamp);
}

// Undoes salvage_name, and gives nothing for an entry that does not end in the mark and a
// well-formed stamp.
std::optional<std::string> salvage_owner(std::string_view entry) {
    // The last mark counts, so a name that itself contains the mark comes back whole.
    const std::size_t mark = entry.rfind(kSalvageMark);
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view stamp = entry.substr(mark + kSalvageMark.size());
    if (stamp.size() != kSalvageStampSize) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        // Index 8 is the T between date and time. Only the shape is checked, not whether the
        // digits form a real date.
        if (i == 8 ? stamp[i] != 'T' : !digit) {
            return std::nullopt;
        }
    }
    return std::string(entry.substr(0, mark));
}

// For a1 this gives .a1.salvaging, which salvage_owner does not match because it does not end in a
// stamp.
std::string salvage_mark_name(std::string_view name) {
    return "." + std::string(name) + ".salvaging";
}

std::string sync_stash_message(std::string_view branch) {
    return "orv-sync:" + std::string(branch);
}

}  // namespace orv::owlery
