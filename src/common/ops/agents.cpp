#include <orv/ops/agents.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <system_error>
#include <utility>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/runner.hpp>
#include <orv/git/stash_subject.hpp>
#include <orv/ops/agent_dirs.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/mend.hpp>
#include <orv/sync/set_aside.hpp>
#include <orv/tracked/worktree.hpp>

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

bool seed_exists(const fs::path& seed) {
    return platform::exists_following_links(seed / "HEAD");
}

// What the repository's refs say of one agent's branch and of origin's copy of it.
struct BranchRefs {
    std::optional<std::string> local;    // the commit id of a-<id>
    std::optional<std::string> remote;   // the commit id of origin/a-<id>
    std::optional<std::string> removed;  // the commit id `orv agent remove` left a-<id> at
    std::optional<LastCommit> last_commit;
};

struct StashRecord {
    StashEntry entry;
    std::string owner_branch;  // the branch the entry was made on; empty when none holds it
};

// What a snapshot reads besides the agents' branches and the agents directory's listing.
struct Reading {
    bool stash = false;      // the stash's entries (a git run more only when it holds any)
    bool worktrees = false;  // what each agent's worktree files say (detail::look_at_agent_dir)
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
    const std::string removed_prefix = owlery::removed_agent_ref("");
    std::vector<std::string> args = {
        "for-each-ref",
        "--format=%(refname)%1f%(objectname)%1f%(numparent)%1f%(committerdate:iso-strict)%1f%("
        "subject)",
        local_prefix + "*", remote_prefix + "*", removed_prefix + "*"};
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
        const bool remote = ref.starts_with(remote_prefix);
        const bool removed = ref.starts_with(removed_prefix);
        const std::string_view id = ref.substr(
            local ? local_prefix.size() : (remote ? remote_prefix.size() : removed_prefix.size()));
        if ((!local && !remote && !removed) || !tracked::is_valid_id(id)) {
            continue;
        }
        BranchRefs& refs = snapshot.branches[std::string(id)];
        if (remote) {
            refs.remote = std::string(fields[1]);
            continue;
        }
        if (removed) {
            refs.removed = std::string(fields[1]);
            continue;
        }
        refs.local = std::string(fields[1]);
        if (fields[2] != "0") {
            refs.last_commit =
                LastCommit{std::string(fields[1]), git::in_utc(fields[3]), std::string(fields[4])};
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
            StashEntry{std::string(fields[0]), git::in_utc(fields[2]), std::string(fields[3])}, {}};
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
            KnownAgent& known = agent(id);
            known.has_branch = true;
            known.removed = !known.has_directory && refs.removed == refs.local;
        }
    }
    std::vector<KnownAgent> sorted;
    for (auto& [id, known] : agents) {
        sorted.push_back(std::move(known));
    }
    return sorted;
}

// The path of one record of `git status --porcelain=v2 -z`: after the fields its kind has.
std::string_view record_path(std::string_view record, std::size_t fields) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields && at != std::string_view::npos; ++i) {
        at = record.find(' ', at);
        at = at == std::string_view::npos ? at : at + 1;
    }
    return at == std::string_view::npos ? std::string_view() : record.substr(at);
}

FileChange change_of(std::string_view states) {
    if (states.contains('A')) {
        return FileChange::Added;
    }
    if (states.contains('D')) {
        return FileChange::Deleted;
    }
    if (states.contains('T')) {
        return FileChange::TypeChanged;
    }
    return FileChange::Modified;
}

// The worktree's files as `git status --porcelain=v2 -z` lists them.
std::expected<std::vector<WorktreeFile>, git::GitError> list_worktree_files(
    const fs::path& worktree, bool with_ignored) {
    std::vector<std::string> args = {"status", "--porcelain=v2", "--untracked-files=all", "-z"};
    if (with_ignored) {
        args.push_back("--ignored=matching");
    }
    auto listed = git_query(git::Place::Worktree, worktree, args);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<WorktreeFile> changed;
    std::vector<WorktreeFile> other;
    const std::vector<std::string_view> records = split(*listed, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        const std::string_view states = record.size() > 4 ? record.substr(2, 2) : "";
        if (record.starts_with("1 ")) {
            changed.push_back({std::string(record_path(record, 8)), change_of(states)});
        } else if (record.starts_with("2 ")) {
            changed.push_back({std::string(record_path(record, 9)), FileChange::Renamed});
            ++i;  // a rename's original path follows as a record of its own
        } else if (record.starts_with("u ")) {
            changed.push_back({std::string(record_path(record, 10)), FileChange::Unmerged});
        } else if (record.starts_with("? ")) {
            other.push_back({std::string(record.substr(2)), FileChange::Untracked});
        } else if (record.starts_with("! ")) {
            other.push_back({std::string(record.substr(2)), FileChange::Ignored});
        }
    }
    for (WorktreeFile& file : changed) {
        file.path = base::decode_utf8_lossy(file.path);
    }
    for (WorktreeFile& file : other) {
        file.path = base::decode_utf8_lossy(file.path);
        changed.push_back(std::move(file));
    }
    return changed;
}

void read_worktree_state(AgentStatus& status) {
    auto files = list_worktree_files(status.worktree, false);
    if (!files) {
        status.problems.push_back("status: " + git::message(files.error()));
        return;
    }
    status.uncommitted = static_cast<std::size_t>(std::count_if(
        files->begin(), files->end(),
        [](const WorktreeFile& file) { return file.change != FileChange::Untracked; }));
    status.untracked = files->size() - *status.uncommitted;
    status.files = std::move(*files);
}

// When the sync last moved origin's copy of the branch here: the time of git's loose ref file.
// Once git packs refs the file is gone, and with it the answer.
std::optional<std::string> remote_seen(const Snapshot& snapshot, const std::string& branch) {
    const fs::path ref = snapshot.seed / "refs" / "remotes" / "origin" / branch;
    const auto changed = platform::modification_time(ref);
    if (!changed) {
        return std::nullopt;
    }
    return git::format_rfc3339(*changed);
}

void read_divergence(AgentStatus& status, const Snapshot& snapshot, const BranchRefs& refs) {
    if (!refs.local || !refs.remote) {
        return;
    }
    const std::string branch = owlery::agent_branch(status.id);
    status.remote_seen = remote_seen(snapshot, branch);
    if (*refs.local == *refs.remote) {
        status.remote = Divergence{0, 0};
        return;
    }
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

// The worktree's entries that are legacy files the migration kept beside live work: one listing,
// no git run.
std::vector<fs::path> kept_legacy_files(const fs::path& worktree) {
    std::vector<fs::path> kept;
    std::error_code ec;
    for (fs::directory_iterator it(worktree, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = platform::path_to_utf8(it->path().filename());
        if (name && owlery::legacy_kept_beside(*name)) {
            kept.push_back(it->path());
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

AgentStatus status_of(const std::string& id, const Snapshot& snapshot, StatusDepth depth) {
    AgentStatus status;
    status.id = id;
    status.worktree = snapshot.agents_dir / platform::path_from_utf8(id);
    // What the listing found, else (no directory of its own there, or a link) a look now.
    const auto listed = snapshot.dir.agents.find(id);
    const detail::AgentDir dir =
        listed != snapshot.dir.agents.end() && listed->second.looked_inside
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
        status.branch = dir.branch;
        status.last_replay = dir.last_replay;
        status.set_aside = sync::set_aside_record(status.worktree);
        status.unfinished = dir.unfinished;
        read_divergence(status, snapshot, found);
        if (depth == StatusDepth::Worktree) {
            read_worktree_state(status);
        }
        status.legacy_kept = kept_legacy_files(status.worktree);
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

bool is_agent(const KnownAgent& known) {
    return (known.has_directory || known.has_branch) && !known.removed;
}

bool has_agent(std::string_view id) {
    if (!tracked::is_valid_id(id)) {
        return false;
    }
    // The name as stored: on Windows "Quill" would find quill's directory.
    const fs::path dir = owlery::layout_location().agent(id);
    std::error_code ec;
    if (detail::is_real_directory(fs::directory_entry(dir, ec)) &&
        platform::stored_name(dir) == id) {
        return true;
    }
    const std::vector<KnownAgent> agents = known_agents();
    return std::any_of(agents.begin(), agents.end(),
                       [id](const KnownAgent& known) { return known.id == id && is_agent(known); });
}

std::expected<AgentStatus, tracked::TrackedError> agent_status(std::string_view id,
                                                               StatusDepth depth) {
    auto checked = tracked::agent_id(id);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const Snapshot snapshot =
        take_snapshot({.stash = true, .worktrees = true, .only = &checked->text()});
    if (snapshot.git_missing) {
        return std::unexpected(tracked::GitUnavailable{});
    }
    return status_of(checked->text(), snapshot, depth);
}

std::expected<std::vector<WorktreeFile>, tracked::TrackedError> worktree_files(std::string_view id,
                                                                               bool with_ignored) {
    auto checked = tracked::agent_id(id);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const fs::path worktree = owlery::agent_worktree_dir(id);
    if (!platform::exists_following_links(worktree / ".git")) {
        return std::vector<WorktreeFile>{};
    }
    auto files = list_worktree_files(worktree, with_ignored);
    if (!files) {
        return std::unexpected(tracked::tracked_error_from_git(files.error()));
    }
    return std::move(*files);
}

std::expected<std::vector<AgentStatus>, tracked::TrackedError> all_agent_status(StatusDepth depth) {
    const Snapshot snapshot = take_snapshot({.stash = true, .worktrees = true});
    if (snapshot.git_missing) {
        return std::unexpected(tracked::GitUnavailable{});
    }
    std::vector<AgentStatus> statuses;
    for (const KnownAgent& known : known_in(snapshot)) {
        if (!known.removed) {
            statuses.push_back(status_of(known.id, snapshot, depth));
        }
    }
    return statuses;
}

}  // namespace orv::ops
