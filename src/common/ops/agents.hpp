#pragma once

// The ops module: the operations a person runs on a home (its agents, commits, sync, repair).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/stash_subject.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/set_aside.hpp>
#include <orv/tracked/errors.hpp>

// The operations a person runs on a home (ops): this header, what the home holds; content.hpp,
// what an agent's files held and how they changed; commit.hpp, control.hpp, history.hpp,
// removal.hpp and repair.hpp, what a person does to it.
//
// What a home holds, agent by agent, as a person looking after it wants to see it: which agents
// there are, what each worktree has not committed or pushed yet, and what the library set aside
// for it (stash entries, salvage directories) that nobody has taken back. Read-only: nothing here
// creates the home or any directory in it, bootstraps, adds a worktree or takes git's index lock.
namespace orv::ops {

// An agent the home knows of, and where it shows.
struct KnownAgent {
    std::string id;
    bool has_directory = false;  // agents/<id> is a directory
    bool has_worktree = false;   // ... that holds a .git
    bool has_branch = false;     // the bare repository has a-<id>
    bool has_salvage = false;    // a set-aside agents/<id>.salvage-<stamp> directory holds entries
    // `orv agent remove` took its worktree and kept its branch, which has not moved since
    // (owlery::removed_agent_ref): its history is there to read, but it is no longer an agent
    // the home works with.
    bool removed = false;

    bool operator==(const KnownAgent&) const = default;
};

// The last commit of the agent's branch; none while the branch holds only the repository's root
// commit (the agent has not committed yet).
struct LastCommit {
    std::string id;
    std::string time;  // committer time, RFC 3339 in UTC ("2026-12-14T11:22:19Z")
    std::string subject;

    bool operator==(const LastCommit&) const = default;
};

// Commits of the local branch that origin/<branch> lacks, and the other way round.
struct Divergence {
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;

    bool operator==(const Divergence&) const = default;
};

// An entry of refs/stash (shared by every worktree) that was made on this agent's branch.
struct StashEntry {
    std::string commit;
    std::string time;     // RFC 3339 in UTC
    std::string subject;  // git's own, e.g. "WIP on a-quill: 1a2b3c4 notes"

    bool operator==(const StashEntry&) const = default;
};

// A set-aside directory of a salvage that still holds entries the salvage could not move back.
struct SalvageDir {
    std::filesystem::path path;
    std::size_t entries = 0;

    bool operator==(const SalvageDir&) const = default;
};

// A file of a worktree that differs from the agent's last commit.
enum class FileChange {
    Modified,     // changed (in the worktree, or staged)
    Added,        // staged, and not in the last commit
    Deleted,      // in the last commit, gone now
    Renamed,      // staged as a rename (git's own detection, of staged files only)
    TypeChanged,  // a file became a link, or the other way round
    Unmerged,     // a conflict git left (an interrupted sync's rebase)
    Untracked,    // nobody added it yet
    Ignored,      // a pattern of the worktree's ignore files matches it
};

struct WorktreeFile {
    std::string path;  // relative to the worktree, "/" between the parts
    FileChange change = FileChange::Modified;

    bool operator==(const WorktreeFile&) const = default;
};

struct AgentStatus {
    std::string id;
    std::filesystem::path worktree;
    bool has_worktree = false;
    // The branch checked out in the worktree; nothing when detached or not a worktree.
    std::optional<std::string> branch;
    bool has_branch = false;  // the repository has a-<id>
    std::optional<LastCommit> last_commit;
    // Changed tracked files (staged or not) and untracked files; nothing when unknown or not
    // looked at (StatusDepth::Refs).
    std::optional<std::size_t> uncommitted;
    std::optional<std::size_t> untracked;
    // The files behind those counts (uncommitted first, then untracked, each in git's order);
    // empty whenever the counts are nothing.
    std::vector<WorktreeFile> files;
    // Against origin/a-<id>; nothing when no remote-tracking branch exists (never fetched or
    // pushed, or sync never set up).
    std::optional<Divergence> remote;
    // When origin/a-<id> last changed here (a push or fetch of the sync moved it), RFC 3339 in
    // UTC: what `remote` says is as of then. Nothing when unknown (git packed the ref, say).
    std::optional<std::string> remote_seen;
    std::vector<StashEntry> stash;
    std::vector<SalvageDir> salvage;
    // Queries that failed, as their messages: the status shows what it could find.
    std::vector<std::string> problems;
    // What the conflict policy decided in the last sync that found the remote moved on
    // (sync/decision.hpp): the commits brought in, where the agent's side won, or what no side
    // settles. Nothing before the first such sync.
    std::optional<sync::ReplayDecision> last_replay;
    // What an earlier run left half-way in the worktree, which the agent's next commit or sync
    // (or `orv repair`) mends before anything else, in words; empty when nothing was left.
    std::vector<std::string> unfinished;
    // The remote refuses this agent's pushes for a reason of its own: it is set aside from the
    // home's record and backs off on its own (sync/set_aside.hpp). Nothing otherwise.
    std::optional<sync::SetAside> set_aside;
};

// Every agent of the home, sorted by id: agents/<id> directories, a-<id> branches and salvage
// directories that still hold entries. Ids that are not valid agent ids are skipped.
std::vector<KnownAgent> known_agents();

// Whether one of known_agents() is an agent the home works with: it has its directory, or a
// branch that `orv agent remove` did not leave behind (a salvage directory alone is not one).
bool is_agent(const KnownAgent& known);

// Whether the home has agent `id`, as is_agent says of known_agents(): without a git run when
// agents/<id> is a directory of that very name (no link), which only an agent has; else from the
// listing. False for an id that is not valid.
bool has_agent(std::string_view id);

// How far a status looks. Refs: what one pass over the repository's refs, the stash and the
// agents directory tells, a few git runs for the whole home however many agents it holds (only
// an agent whose branch and origin's differ costs one more). Worktree: that, and each worktree's
// uncommitted and untracked files, one git run per agent.
enum class StatusDepth { Refs, Worktree };

// The status of one agent, to the worktree's depth unless told otherwise. Fails for an id that is
// not valid (InvalidId) and when git cannot be started (GitUnavailable); an agent the home does
// not know comes back with has_worktree false and nothing else filled in.
std::expected<AgentStatus, tracked::TrackedError> agent_status(
    std::string_view id, StatusDepth depth = StatusDepth::Worktree);

// The files of the agent's worktree that differ from its last commit, untracked ones included
// and, with `with_ignored`, those its ignore files match (a directory matched as a whole is one
// entry, its path ending in "/"). Fails as agent_status does, and with git's failure; a worktree
// that is not there has none.
std::expected<std::vector<WorktreeFile>, tracked::TrackedError> worktree_files(
    std::string_view id, bool with_ignored = false);

// The status of every known agent (removed ones left out), in id order. Fails only when git
// cannot be started.
std::expected<std::vector<AgentStatus>, tracked::TrackedError> all_agent_status(
    StatusDepth depth = StatusDepth::Worktree);

// Which agent branch a stash entry's subject names (git's words, read in git/stash_subject.hpp).
using git::stash_subject_branch;

// Whether a directory name is "<id>.salvage-<yyyymmddThhmmss>", and then the id.
std::optional<std::string> salvage_dir_owner(std::string_view name);

}  // namespace orv::ops
