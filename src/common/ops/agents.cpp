#include "common/ops/agents.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "common/git/clock.hpp"
#include "common/git/limits.hpp"
#include "common/git/link_file.hpp"
#include "common/git/runner.hpp"
#include "common/git/stash_subject.hpp"
#include "common/ops/agent_dirs.hpp"
#include "common/owlery/home.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using GitResult = std::expected<std::string, git::GitError>;

// Local queries only, none of them touches a remote. "--no-optional-locks": a status must never
// take the index lock an agent's commit needs.
GitResult git_query(git::Place place, const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "--no-optional-locks");
    return git::run_git(
        {.place = place, .dir = dir, .args = std::move(args), .limit = git::limits::kLocalQuery});
}

using base::split;

std::optional<std::uint32_t> parse_count(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// git's "%cI" carries the committer's offset; the library's timestamps are UTC with "Z".
std::string utc_text(std::string_view time) {
    if (auto parsed = git::parse_rfc3339(time)) {
        return git::format_rfc3339(*parsed);
    }
    return std::string(time);
}

bool seed_exists(const fs::path& seed) {
    return platform::exists_following_links(seed / "HEAD");
}

// What the repository's refs say of one agent's branch and of origin's copy of it.
struct BranchRefs {
    std::optional<std::string> local;   // the commit id of a-<id>
    std::optional<std::string> remote;  // the commit id of origin/a-<id>
    std::optional<LastCommit> last_commit;
};

struct StashRecord {
    StashEntry entry;
    std::string owner_branch;  // the branch the entry was made on; empty when none holds it
};

// What a snapshot reads besides the agents' branches and the agents directory's listing.
struct Reading {
    bool stash = false;      // the stash's entries (a git run more only when it holds any)
    bool worktrees = false;  // the branch each agent's worktree has checked out
    const std::string* only = nullptr;  // of this agent's worktree alone
};

// What every agent's status shares, taken once: the refs, the stash, the agents directory.
struct Snapshot {
    fs::path seed;
    fs::path agents_dir;
    bool git_missing = false;
    std::optional<std::string> refs_problem;
    std::map<std::string, BranchRefs> branches;  // by agent id
    bool stash_present = false;                  // refs/stash, as the refs' pass saw it
    std::vector<StashRecord> stash;
    std::optional<std::string> stash_problem;
    detail::AgentsDir dir;
};

void note_failure(Snapshot& snapshot, const git::GitError& error) {
    if (std::holds_alternative<git::SpawnFailed>(error)) {
        snapshot.git_missing = true;
    }
}

constexpr std::string_view kStashRef = "refs/stash";

// One for-each-ref over every agent branch and origin's copies (and the stash's ref, when it is
// read): the ids, the tips and, for the local branches, the last commit. A branch whose tip has no
// parent holds only the repository's root commit: the agent has not committed yet.
void read_branches(Snapshot& snapshot, const Reading& reading) {
    const std::string local_prefix = "refs/heads/" + owlery::agent_branch("");
    const std::string remote_prefix = "refs/remotes/origin/" + owlery::agent_branch("");
    std::vector<std::string> args = {
        "for-each-ref",
        "--format=%(refname)%1f%(objectname)%1f%(numparent)%1f%(committerdate:iso-strict)%1f%("
        "subject)",
        local_prefix + "*", remote_prefix + "*"};
    if (reading.stash) {
        args.emplace_back(kStashRef);
    }
    auto listed = git_query(git::Place::Bare, snapshot.seed, std::move(args));
    if (!listed) {
        note_failure(snapshot, listed.error());
        snapshot.refs_problem = "branches: " + git::message(listed.error());
        return;
    }
    for (std::string_view line : split(*listed, '\n')) {
        const std::vector<std::string_view> fields = split(line, '\x1f');
        if (fields.size() < 5) {
            continue;
        }
        const std::string_view ref = fields[0];
        if (ref == kStashRef) {
            snapshot.stash_present = true;
            continue;
        }
        const bool local = ref.starts_with(local_prefix);
        const std::string_view id = ref.substr(local ? local_prefix.size() : remote_prefix.size());
        if ((!local && !ref.starts_with(remote_prefix)) || !tracked::is_valid_id(id)) {
            continue;
        }
        BranchRefs& refs = snapshot.branches[std::string(id)];
        if (!local) {
            refs.remote = std::string(fields[1]);
            continue;
        }
        refs.local = std::string(fields[1]);
        if (fields[2] != "0") {
            refs.last_commit =
                LastCommit{std::string(fields[1]), utc_text(fields[3]), std::string(fields[4])};
        }
    }
}

// The entries of refs/stash, which the refs' pass found.
std::expected<std::vector<StashRecord>, git::GitError> read_stash(const fs::path& seed) {
    auto listed = git_query(git::Place::Bare, seed,
                            {"log", "-g", "--format=%H%x1f%P%x1f%cI%x1f%gs", "refs/stash"});
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<StashRecord> records;
    for (std::string_view line : split(*listed, '\n')) {
        const std::vector<std::string_view> fields = split(line, '\x1f');
        if (fields.size() < 4) {
            continue;
        }
        StashRecord record{
            StashEntry{std::string(fields[0]), utc_text(fields[2]), std::string(fields[3])}, {}};
        if (auto named = stash_subject_branch(record.entry.subject)) {
            record.owner_branch = *named;
        } else if (const std::vector<std::string_view> parents = split(fields[1], ' ');
                   !parents.empty()) {
            // Made on a detached HEAD (no branch in the subject): the agent whose branch holds
            // the commit it was made on. One run per such entry, whatever the number of agents.
            auto holders =
                git_query(git::Place::Bare, seed,
                          {"for-each-ref", "--format=%(refname:short)", "--contains",
                           std::string(parents[0]), "refs/heads/" + owlery::agent_branch("*")});
            if (holders) {
                if (const std::vector<std::string_view> names = split(*holders, '\n');
                    !names.empty()) {
                    record.owner_branch = std::string(base::trim(names[0]));
                }
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The listing runs beside git's pass over the refs: with many agents, reading each worktree's
// files takes about as long.
std::future<detail::AgentsDir> start_listing(const fs::path& agents_dir, const Reading& reading) {
    return detail::beside([agents_dir, worktrees = reading.worktrees, only = reading.only] {
        return detail::list_agents_dir(agents_dir, worktrees, only);
    });
}

// Nothing is created: a home or repository that is not there has no agents yet.
Snapshot take_snapshot(const Reading& reading) {
    Snapshot snapshot;
    const owlery::Layout layout = owlery::layout_location();
    snapshot.seed = layout.seed();
    snapshot.agents_dir = layout.agents();
    std::future<detail::AgentsDir> listing = start_listing(snapshot.agents_dir, reading);
    if (seed_exists(snapshot.seed)) {
        read_branches(snapshot, reading);
        if (snapshot.stash_present) {
            if (auto stash = read_stash(snapshot.seed)) {
                snapshot.stash = std::move(*stash);
            } else {
                note_failure(snapshot, stash.error());
                snapshot.stash_problem = "stash: " + git::message(stash.error());
            }
        }
    }
    snapshot.dir = listing.get();
    return snapshot;
}

std::vector<KnownAgent> known_in(const Snapshot& snapshot) {
    std::map<std::string, KnownAgent> agents;
    auto agent = [&agents](const std::string& id) -> KnownAgent& {
        KnownAgent& known = agents[id];
        known.id = id;
        return known;
    };
    for (const auto& [id, dir] : snapshot.dir.agents) {
        KnownAgent& known = agent(id);
        known.has_directory = true;
        known.has_worktree = dir.has_worktree;
    }
    for (const auto& [owner, dir] : snapshot.dir.salvage) {
        agent(owner).has_salvage = true;
    }
    for (const auto& [id, refs] : snapshot.branches) {
        if (refs.local) {
            agent(id).has_branch = true;
        }
    }
    std::vector<KnownAgent> sorted;
    for (auto& [id, known] : agents) {
        sorted.push_back(std::move(known));
    }
    return sorted;
}

// Counts from `git status --porcelain=v2 -z`.
void read_worktree_state(AgentStatus& status) {
    auto listed = git_query(git::Place::Worktree, status.worktree,
                            {"status", "--porcelain=v2", "--untracked-files=all", "-z"});
    if (!listed) {
        status.problems.push_back("status: " + git::message(listed.error()));
        return;
    }
    std::size_t uncommitted = 0;
    std::size_t untracked = 0;
    const std::vector<std::string_view> records = split(*listed, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        if (record.starts_with("1 ") || record.starts_with("u ")) {
            ++uncommitted;
        } else if (record.starts_with("2 ")) {
            ++uncommitted;
            ++i;  // a rename's original path follows as a record of its own
        } else if (record.starts_with("? ")) {
            ++untracked;
        }
    }
    status.uncommitted = uncommitted;
    status.untracked = untracked;
}

void read_divergence(AgentStatus& status, const Snapshot& snapshot, const BranchRefs& refs) {
    if (!refs.local || !refs.remote) {
        return;
    }
    if (*refs.local == *refs.remote) {
        status.remote = Divergence{0, 0};
        return;
    }
    const std::string branch = owlery::agent_branch(status.id);
    auto counted = git_query(git::Place::Bare, snapshot.seed,
                             {"rev-list", "--left-right", "--count",
                              "refs/heads/" + branch + "...refs/remotes/origin/" + branch});
    if (!counted) {
        status.problems.push_back("ahead/behind: " + git::message(counted.error()));
        return;
    }
    const std::vector<std::string_view> counts = split(*counted, '\t');
    if (counts.size() == 2) {
        const auto ahead = parse_count(counts[0]);
        const auto behind = parse_count(base::trim(counts[1]));
        if (ahead && behind) {
            status.remote = Divergence{*ahead, *behind};
        }
    }
}

AgentStatus status_of(const std::string& id, const Snapshot& snapshot, StatusDepth depth) {
    AgentStatus status;
    status.id = id;
    status.worktree = snapshot.agents_dir / platform::path_from_utf8(id);
    // What the listing found, else (no directory of its own there, or a link) a look now.
    const auto listed = snapshot.dir.agents.find(id);
    const detail::AgentDir dir =
        listed != snapshot.dir.agents.end()
            ? listed->second
            : detail::look_at_agent_dir(status.worktree, id, /*inside=*/true);
    status.has_worktree = dir.has_worktree;
    const std::string branch = owlery::agent_branch(id);
    const auto refs = snapshot.branches.find(id);
    const BranchRefs none;
    const BranchRefs& found = refs == snapshot.branches.end() ? none : refs->second;
    status.has_branch = found.local.has_value();
    status.last_commit = found.last_commit;
    if (snapshot.refs_problem) {
        status.problems.push_back(*snapshot.refs_problem);
    }
    if (status.has_worktree) {
        const detail::AgentDir looked =
            dir.looked_inside ? dir
                              : detail::look_at_agent_dir(status.worktree, id, /*inside=*/true);
        status.branch = looked.branch;
        status.last_replay = looked.last_replay;
        status.unfinished = looked.unfinished;
        read_divergence(status, snapshot, found);
        if (depth == StatusDepth::Worktree) {
            read_worktree_state(status);
        }
    }
    if (snapshot.stash_problem) {
        status.problems.push_back(*snapshot.stash_problem);
    }
    for (const StashRecord& record : snapshot.stash) {
        if (record.owner_branch == branch) {
            status.stash.push_back(record.entry);
        }
    }
    for (const auto& [owner, set_aside] : snapshot.dir.salvage) {
        if (owner == id) {
            status.salvage.push_back(set_aside);
        }
    }
    return status;
}

}  // namespace

std::optional<std::string> salvage_dir_owner(std::string_view name) {
    std::optional<std::string> owner = owlery::salvage_owner(name);
    if (!owner || !tracked::is_valid_id(*owner)) {
        return std::nullopt;
    }
    return owner;
}

std::vector<KnownAgent> known_agents() {
    return known_in(take_snapshot({}));
}

bool is_known_agent(const tracked::AgentId& id) {
    if (platform::exists_following_links(owlery::layout_location().agent(id.text()) / ".git")) {
        return true;
    }
    const std::vector<KnownAgent> agents = known_agents();
    return std::any_of(agents.begin(), agents.end(), [&id](const KnownAgent& known) {
        return known.id == id.text() && (known.has_directory || known.has_branch);
    });
}

std::expected<AgentStatus, tracked::TrackedError> agent_status(std::string_view id) {
    auto checked = tracked::agent_id(id);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const Snapshot snapshot =
        take_snapshot({.stash = true, .worktrees = true, .only = &checked->text()});
    if (snapshot.git_missing) {
        return std::unexpected(tracked::GitUnavailable{});
    }
    return status_of(checked->text(), snapshot, StatusDepth::Worktree);
}

std::expected<std::vector<AgentStatus>, tracked::TrackedError> all_agent_status(StatusDepth depth) {
    const Snapshot snapshot = take_snapshot({.stash = true, .worktrees = true});
    if (snapshot.git_missing) {
        return std::unexpected(tracked::GitUnavailable{});
    }
    std::vector<AgentStatus> statuses;
    for (const KnownAgent& known : known_in(snapshot)) {
        statuses.push_back(status_of(known.id, snapshot, depth));
    }
    return statuses;
}

}  // namespace orv::ops
