/*
 * Collects what can be told about each agent from local state: its worktree, its last commit, its
 * distance from the remote-tracking branch, its stash entries and its salvage directories. The
 * state shared by the agents is read once into a Snapshot, and status_of then picks out one
 * agent's part and adds the queries made in that agent's worktree. Failures of those queries
 * become lines of text in the status, so one broken part still leaves the rest readable.
 * known_agents finds the ids to report by merging directories, salvage names and branches.
 */
#include "common/inspect/agents.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "common/git/clock.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::inspect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Local queries only: none of them touches a remote.
constexpr std::chrono::milliseconds kQueryLimit = 5s;
constexpr std::string_view kSalvageMark = ".salvage-";

using GitResult = std::expected<std::string, git::GitError>;

// "--no-optional-locks": a status must never take the index lock an agent's commit needs.
GitResult git_query(const fs::path& dir, std::vector<std::string> args) {
    // This is an option of git itself and not of a subcommand, so it has to come before the
    // subcommand's name in the argument list.
    args.insert(args.begin(), "--no-optional-locks");
    return git::run_git_in(dir, args, std::nullopt, kQueryLimit);
}

using base::split;

// The whole text has to be a number: "12" gives 12, while an empty text, "-1", "12 " or a value
// too large for 32 bits gives nothing. Callers trim first where a line end may follow.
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
    // A time that does not parse is passed on as git wrote it, so the reader still sees something.
    return std::string(time);
}

// symlink_status looks at the entry itself, so a symbolic link to a directory does not count. On
// an error the type is not a directory and the answer is false.
bool is_real_directory(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The error_code overloads keep the walk from throwing. A directory that cannot be opened counts 0
// entries, which makes read_salvage leave it out.
std::size_t entry_count(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count;
}

bool seed_exists(const fs::path& seed) {
    return platform::exists_following_links(seed / "HEAD");
}

struct StashRecord {
    StashEntry entry;
    std::string parent;  // the commit the entry was made on
};

// What every agent's status shares: one look at refs/stash and at the agents directory.
struct Snapshot {
    // Either stash is filled or stash_problem is set. status_of copies the problem into the status
    // of each agent it builds, since no agent's entries can be ruled out then.
    fs::path seed;
    std::vector<StashRecord> stash;
    std::optional<std::string> stash_problem;
    std::vector<std::pair<std::string, SalvageDir>> salvage;  // owner id, directory
};

// No repository and no refs/stash both mean an empty list, not an error. The ref is looked up
// first because "git log" fails on a ref that does not exist, which would look the same as a real
// failure.
std::expected<std::vector<StashRecord>, git::GitError> read_stash(const fs::path& seed) {
    if (!seed_exists(seed)) {
        return std::vector<StashRecord>{};
    }
    auto present = git_query(seed, {"for-each-ref", "--format=%(refname)", "refs/stash"});
    if (!present) {
        return std::unexpected(present.error());
    }
    if (present->empty()) {
        return std::vector<StashRecord>{};
    }
    auto listed = git_query(seed, {"log", "-g", "--format=%H%x1f%P%x1f%cI%x1f%gs", "refs/stash"});
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<StashRecord> records;
    for (std::string_view line : split(*listed, '\n')) {
        const std::vector<std::string_view> fields = split(line, '\x1f');
        // A line without all four fields, such as an empty one, is not an entry.
        if (fields.size() < 4) {
            continue;
        }
        // git lists a stash commit's parents with the commit HEAD was at first and the saved index
        // second, so only parents[0] says where the entry was made.
        const std::vector<std::string_view> parents = split(fields[1], ' ');
        records.push_back(StashRecord{
            StashEntry{std::string(fields[0]), utc_text(fields[2]), std::string(fields[3])},
            parents.empty() ? std::string() : std::string(parents[0])});
    }
    return records;
}

std::vector<std::pair<std::string, SalvageDir>> read_salvage(const fs::path& agents_dir) {
    std::vector<std::pair<std::string, SalvageDir>> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(agents_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = platform::path_to_utf8(it->path().filename());
        if (!name || !is_real_directory(*it)) {
            continue;
        }
        if (auto owner = salvage_dir_owner(*name)) {
            const std::size_t entries = entry_count(it->path());
            if (entries > 0) {
                found.emplace_back(*owner, SalvageDir{it->path(), entries});
            }
        }
    }
    // Directory iteration has no defined order. Sorting by path makes the result stable and,
    // because the stamp in the name runs from year to second, puts one owner's directories oldest
    // first.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.second.path < b.second.path; });
    return found;
}

Snapshot take_snapshot() {
    Snapshot snapshot;
    snapshot.seed = owlery::seed_repo_dir();
    if (auto stash = read_stash(snapshot.seed)) {
        snapshot.stash = std::move(*stash);
    } else {
        snapshot.stash_problem = "stash: " + git::message(stash.error());
    }
    snapshot.salvage = read_salvage(owlery::tracked_dir() / "agents");
    return snapshot;
}

// A branch named in the subject settles the question alone. Otherwise ancestry decides, and since
// several branches can hold the same commit, such an entry may be listed for more than one agent.
bool stash_belongs_to(const StashRecord& record, const std::string& branch, const fs::path& seed) {
    if (auto named = stash_subject_branch(record.entry.subject)) {
        return *named == branch;
    }
    // Made on a detached HEAD (no branch in the subject): the agent whose branch holds the
    // commit it was made on.
    if (record.parent.empty()) {
        return false;
    }
    // "merge-base --is-ancestor" answers by its exit status and prints nothing, so only success or
    // failure of the run is looked at. A query that fails for another reason also counts as no.
    return git_query(seed, {"merge-base", "--is-ancestor", record.parent, "refs/heads/" + branch})
        .has_value();
}

// Counts from `git status --porcelain=v2 -z`; the branch line too.
void read_worktree_state(AgentStatus& status) {
    auto listed = git_query(
        status.worktree, {"status", "--porcelain=v2", "--branch", "--untracked-files=all", "-z"});
    if (!listed) {
        status.problems.push_back("status: " + git::message(listed.error()));
        return;
    }
    std::size_t uncommitted = 0;
    std::size_t untracked = 0;
    // With -z the records end in NUL and paths are not quoted, so a path holding a newline or a
    // quote cannot break the split.
    const std::vector<std::string_view> records = split(*listed, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        if (record.starts_with("# branch.head ")) {
            // 14 is the length of "# branch.head ". On a detached HEAD status.branch is left as it
            // was.
            const std::string_view head = record.substr(14);
            if (head != "(detached)") {
                status.branch = std::string(head);
            }
        } else if (record.starts_with("1 ") || record.starts_with("u ")) {
            ++uncommitted;
        } else if (record.starts_with("2 ")) {
            // Without the skip below, an original path that happens to begin with "? " or "1 "
            // would be counted as a change of its own.
            ++uncommitted;
            ++i;  // a rename's original path follows as a record of its own
        } else if (record.starts_with("? ")) {
            ++untracked;
        }
    }
    // Set only after a successful query, so a failed one is told by its line in problems and not
    // by counts of zero.
    status.uncommitted = uncommitted;
    status.untracked = untracked;
}

void read_last_commit(AgentStatus& status) {
    auto shown = git_query(status.worktree, {"log", "-1", "--format=%cI%x1f%s", "HEAD"});
    if (!shown) {
        status.problems.push_back("last commit: " + git::message(shown.error()));
        return;
    }
    const std::vector<std::string_view> fields = split(*shown, '\x1f');
    if (fields.size() == 2) {
        status.last_commit = LastCommit{utc_text(fields[0]), std::string(fields[1])};
    }
}

// Compares the agent's own branch, whichever branch is checked out, with the remote-tracking ref,
// so the answer is as fresh as the last fetch or push. A missing tracking ref is normal for a
// branch not pushed yet: remote stays unset and no problem is noted.
void read_divergence(AgentStatus& status, const std::string& branch) {
    const std::string tracking = "refs/remotes/origin/" + branch;
    auto present = git_query(status.worktree, {"for-each-ref", "--format=%(refname)", tracking});
    if (!present) {
        status.problems.push_back("remote branch: " + git::message(present.error()));
        return;
    }
    if (present->empty()) {
        return;
    }
    // The three-dot range with --left-right counts each side on its own: "3", a tab and "1" mean
    // three commits only on the local branch (ahead) and one only on the tracking ref (behind).
    auto counted = git_query(status.worktree, {"rev-list", "--left-right", "--count",
                                               "refs/heads/" + branch + "..." + tracking});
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

// The worktree queries run only when the worktree exists, and each notes its own failure without
// stopping the next. Stash and salvage are matched regardless, so work left behind by an agent
// without a worktree still shows.
AgentStatus status_of(const std::string& id, const Snapshot& snapshot) {
    AgentStatus status;
    status.id = id;
    status.worktree = owlery::agent_worktree_dir(id);
    status.has_worktree = platform::exists_following_links(status.worktree / ".git");
    const std::string branch = owlery::agent_branch(id);
    if (status.has_worktree) {
        read_worktree_state(status);
        read_last_commit(status);
        read_divergence(status, branch);
    }
    if (snapshot.stash_problem) {
        status.problems.push_back(*snapshot.stash_problem);
    }
    for (const StashRecord& record : snapshot.stash) {
        if (stash_belongs_to(record, branch, snapshot.seed)) {
            status.stash.push_back(record.entry);
        }
    }
    for (const auto& [owner, dir] : snapshot.salvage) {
        if (owner == id) {
            status.salvage.push_back(dir);
        }
    }
    return status;
}

}  // namespace

// Reads both forms git writes: "WIP on NAME: ..." for a stash without a message and "On NAME: ..."
// for one with a message. A branch name cannot contain a colon, so the first one ends it: "On
// a-x1: fix: typo" gives "a-x1".
std::optional<std::string> stash_subject_branch(std::string_view subject) {
    for (std::string_view lead : {std::string_view("WIP on "), std::string_view("On ")}) {
        if (!subject.starts_with(lead)) {
            continue;
        }
        const std::string_view rest = subject.substr(lead.size());
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        const std::string_view branch = rest.substr(0, colon);
        if (branch == "(no branch)") {
            // No name is given back here, which sends stash_belongs_to on to its ancestry check.
            return std::nullopt;
        }
        return std::string(branch);
    }
    return std::nullopt;
}

std::optional<std::string> salvage_dir_owner(std::string_view name) {
    // Searched from the right, so that the last mark is the one split at and the text after it is
    // the stamp alone.
    const std::size_t mark = name.rfind(kSalvageMark);
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view id = name.substr(0, mark);
    const std::string_view stamp = name.substr(mark + kSalvageMark.size());
    // yyyymmddThhmmss, as the salvage names it.
    bool stamp_ok = stamp.size() == 15;
    for (std::size_t i = 0; stamp_ok && i < stamp.size(); ++i) {
        // Index 8 must be the 'T' between eight date digits and six time digits. Only the shape is
        // checked, not whether the month or hour exists.
        stamp_ok = i == 8 ? stamp[i] == 'T' : (stamp[i] >= '0' && stamp[i] <= '9');
    }
    if (!stamp_ok || !tracked::is_valid_id(id)) {
        return std::nullopt;
    }
    return std::string(id);
}

// One agent may be found in up to three places, so the findings are merged by id in a map. An
// agent with only a branch or only a salvage directory is still listed.
std::vector<KnownAgent> known_agents() {
    std::map<std::string, KnownAgent> agents;
    auto agent = [&agents](const std::string& id) -> KnownAgent& {
        // Creates the entry on first sight and returns the existing one afterwards, so flags set
        // by an earlier source are kept.
        KnownAgent& known = agents[id];
        known.id = id;
        return known;
    };
    const fs::path agents_dir = owlery::tracked_dir() / "agents";
    std::error_code ec;
    for (auto it = fs::directory_iterator(agents_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = platform::path_to_utf8(it->path().filename());
        if (name && tracked::is_valid_id(*name) && is_real_directory(*it)) {
            KnownAgent& known = agent(*name);
            known.has_directory = true;
            known.has_worktree = platform::exists_following_links(it->path() / ".git");
        }
    }
    for (const auto& [owner, dir] : read_salvage(agents_dir)) {
        agent(owner).has_salvage = true;
    }
    const fs::path seed = owlery::seed_repo_dir();
    if (seed_exists(seed)) {
        constexpr std::string_view kPrefix = "refs/heads/a-";
        const std::string listed =
            git_query(seed, {"for-each-ref", "--format=%(refname)", "refs/heads/a-*"}).value_or("");
        for (std::string_view ref : split(listed, '\n')) {
            ref = base::trim(ref);
            if (ref.starts_with(kPrefix) && tracked::is_valid_id(ref.substr(kPrefix.size()))) {
                agent(std::string(ref.substr(kPrefix.size()))).has_branch = true;
            }
        }
    }
    std::vector<KnownAgent> sorted;
    // The map iterates in key order, so the result is sorted by id.
    for (auto& [id, known] : agents) {
        sorted.push_back(std::move(known));
    }
    return sorted;
}

std::expected<AgentStatus, tracked::TrackedError> agent_status(std::string_view id) {
    // Checked before the id becomes part of a path or a ref name in status_of.
    if (!tracked::is_valid_id(id)) {
        return std::unexpected(tracked::InvalidId{std::string(id)});
    }
    return status_of(std::string(id), take_snapshot());
}

std::vector<AgentStatus> all_agent_status() {
    // One snapshot serves every agent, so the stash is listed once however many agents there are.
    const Snapshot snapshot = take_snapshot();
    std::vector<AgentStatus> statuses;
    for (const KnownAgent& known : known_agents()) {
        statuses.push_back(status_of(known.id, snapshot));
    }
    return statuses;
}

}  // namespace orv::inspect
