#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The home's layout: every name the library gives a directory, file, branch or record under the
// home, and every path below the home made from one value. No other file spells one of these
// names. A layout is a plain value: making one reads the environment once (layout_location) and
// creates nothing, so an operation computes it once and passes it down.
//
//   <home>/settings.json                  the user's settings (and settings.json.lock)
//   <home>/owlery/<id>/info.json          an agent's earlier info file
//   <home>/psyches/tracked/               the tracked directory
//       seed/                             the bare repository; its worktrees/ records
//       agents/<id>/                      agent <id>'s worktree, on branch a-<id>, with info.json
//       projects/<name>/                  a project's worktree, on branch p-<name>
//       .locks/                           the writers' lock files
//       .replay/<branch>.scratch/         a sync's scratch worktree while it replays
namespace orv::owlery {

// What a worktree is for; the lock, the directory and the branch follow from it.
enum class WorktreeKind { Agent, Project };

struct Layout {
    std::filesystem::path home;

    std::filesystem::path settings() const;                         // <home>/settings.json
    std::filesystem::path settings_lock() const;                    // <home>/settings.json.lock
    std::filesystem::path owlery() const;                           // <home>/owlery
    std::filesystem::path owlery_agent(std::string_view id) const;  // <home>/owlery/<id>
    std::filesystem::path owlery_info(std::string_view id) const;   // .../<id>/info.json
    std::filesystem::path psyches() const;                          // <home>/psyches
    std::filesystem::path tracked() const;                          // <home>/psyches/tracked
    std::filesystem::path seed() const;                             // <tracked>/seed
    std::filesystem::path agents() const;                           // <tracked>/agents
    std::filesystem::path projects() const;                         // <tracked>/projects
    std::filesystem::path locks() const;                            // <tracked>/.locks

    // <tracked>/agents/<id> or <tracked>/projects/<name>.
    std::filesystem::path worktree(WorktreeKind kind, std::string_view id) const;
    std::filesystem::path agent(std::string_view id) const;       // <tracked>/agents/<id>
    std::filesystem::path agent_info(std::string_view id) const;  // <agent>/info.json

    // git's records of the worktrees, <seed>/worktrees/, each named after its worktree's
    // directory.
    std::filesystem::path worktree_records() const;
    std::filesystem::path worktree_record(std::string_view name) const;

    // The lock files: one per agent or project, the repository's, the migration's.
    std::filesystem::path worktree_lock(WorktreeKind kind, std::string_view id) const;
    std::filesystem::path repository_lock() const;
    std::filesystem::path migration_lock() const;

    // Where a sync replays an agent's commits: <tracked>/.replay/, and the scratch worktree of
    // `branch` in it, "<branch>.scratch" (a dot, which no id holds: git, which names a worktree's
    // record after its directory, never has to number one of an agent's).
    std::filesystem::path replays() const;
    std::filesystem::path replay_scratch(std::string_view branch) const;

    // Where the syncs that do not hold the agent (in the background) mark their runs against the
    // remote, one directory per thread: <seed>/orv-remote-runs/.
    std::filesystem::path remote_runs() const;

    // The home's watch (one per home): its lock, <tracked>/.locks/watch.lock, and its record,
    // <tracked>/.locks/watch.json (who watches, since when).
    std::filesystem::path watch_lock() const;
    std::filesystem::path watch_record() const;

    // The library's own files in the bare repository: when its housekeeping last ran, and the
    // times of the directories the last look for stale worktree records found nothing in.
    std::filesystem::path housekeeping_record() const;
    std::filesystem::path worktree_check_record() const;

    // The directories that are used only as real directories, never through a link, in the
    // order they lie below the home: psyches, tracked, seed, agents, projects, .locks and the
    // worktree records.
    std::vector<std::filesystem::path> real_directories() const;
};

// The layout of the home at `home`.
Layout layout_at(std::filesystem::path home);

// The names inside the layout, for what is built from them.
inline constexpr std::string_view kAgentInfoName = "info.json";
inline constexpr std::string_view kMainBranch = "main";
inline constexpr std::string_view kMainRef = "refs/heads/main";
// What the bare repository's HEAD holds, always.
inline constexpr std::string_view kSeedHeadText = "ref: refs/heads/main";
// The branch prefixes: "a-<id>" for an agent, "p-<name>" for a project.
inline constexpr std::string_view kAgentBranchPrefix = "a-";
inline constexpr std::string_view kProjectBranchPrefix = "p-";

std::string agent_branch(std::string_view id);      // "a-<id>"
std::string project_branch(std::string_view name);  // "p-<name>"
std::string worktree_branch(WorktreeKind kind, std::string_view id);
// The worktree's directory as the bare repository sees it: "../agents/<id>", "../projects/<name>".
std::string worktree_from_seed(WorktreeKind kind, std::string_view id);
// Where `orv agent remove` notes, beside a branch it kept, the commit the branch was at: while
// the branch stays there and the worktree is gone, the agent is a removed one.
inline constexpr std::string_view kRemovedAgentRefs = "refs/orv/removed/";
std::string removed_agent_ref(std::string_view id);  // "refs/orv/removed/a-<id>"
// The word a person reads for the kind: "agent", "project".
std::string_view kind_word(WorktreeKind kind);

// Whether a name directly in the tracked directory is one of the layout's own (seed, agents,
// projects), which no legacy file can name an agent after.
bool is_layout_name(std::string_view name);

// An interrupted salvage: the worktree's directory moved aside beside it as
// "<name>.salvage-<stamp>" (stamp: yyyymmddThhmmss, UTC), with a mark "<.name>.salvaging" beside
// it while the salvage runs.
std::string salvage_name(std::string_view name, std::string_view stamp);
// The name whose set-aside directory `entry` is, when it is one ("<name>.salvage-<stamp>").
std::optional<std::string> salvage_owner(std::string_view entry);
std::string salvage_mark_name(std::string_view name);

// The message of each stash entry a sync of `branch` makes; git shows it after the branch, as
// "On <branch>: <message>".
std::string sync_stash_message(std::string_view branch);

// The name, in a worktree's administrative directory, under which the index is kept while a
// batch of paths is staged.
inline constexpr std::string_view kSavedIndexName = "orv-index-before-add";
// The sync's files in an agent's administrative directory: what the conflict policy decided in
// its last replay, the journal of a move of its branch while one is under way, and the index the
// move's target tree is built in.
inline constexpr std::string_view kLastReplayName = "orv-last-replay.json";
// The sync's record of an agent whose pushes the remote refuses for a reason of the branch's own
// (a hook, a protected branch), which sets the agent aside from the home's record and back-off.
inline constexpr std::string_view kSetAsideName = "orv-sync-set-aside.json";
inline constexpr std::string_view kBranchMoveName = "orv-branch-move.json";
inline constexpr std::string_view kMoveIndexName = "orv-move-index";

// The old flat layout: "<id>.log", "<id>.md" and "<id>-memformat.xml" beside the bare
// repository, and the name each file takes in the agent's worktree.
struct LegacyFile {
    std::string_view ending;    // after the id
    std::string_view new_name;  // in the worktree
};
inline constexpr LegacyFile kLegacyFiles[] = {
    {"-memformat.xml", "memformat.xml"},
    {".log", "daemon.log"},
    {".md", "live_context.md"},
};

}  // namespace orv::owlery
