#include <orv/sync/follow.hpp>

#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include <orv/base/expected.hpp>
#include <orv/base/json_text.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/git_lists.hpp>
#include <orv/sync/head.hpp>
#include <orv/sync/worktree_git.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using detail::ChangedPath;
using detail::git_in;
using detail::GitResult;
using detail::IndexChange;
using detail::kLongLimit;
using detail::TreeEntry;
using Json = nlohmann::ordered_json;

// A file written between the check and the merge (the agent does not wait for the sync) makes
// git refuse the merge without touching anything: the paths are looked at again, this often.
constexpr int kMergeTries = 3;

std::optional<fs::path> admin_file(const fs::path& worktree, std::string_view name) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;
    }
    return *admin / name;
}

void remove_file(const std::optional<fs::path>& file) {
    if (file) {
        std::error_code ignored;
        fs::remove(*file, ignored);
    }
}

// A run of git on the bare repository with an index file of its own instead of the repository's.
GitResult git_with_index(const fs::path& index, std::vector<std::string> args,
                         std::optional<std::string> input = std::nullopt) {
    return git::run_git({.place = git::Place::Bare,
                         .dir = owlery::seed_repo_dir(),
                         .args = std::move(args),
                         .input = std::move(input),
                         .limit = kLongLimit,
                         .env = {{"GIT_INDEX_FILE", platform::path_to_utf8_lossy(index)}}});
}

std::expected<std::vector<ChangedPath>, git::GitError> raw(const fs::path& worktree,
                                                           std::vector<std::string> args) {
    auto listed = git_in(worktree, std::move(args), kLongLimit);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    return detail::raw_changes(*listed);
}

// The parent directories of a path, nearest last: "a", "a/b" for "a/b/c".
std::vector<std::string> parents_of(const std::string& path) {
    std::vector<std::string> parents;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        parents.push_back(path.substr(0, slash));
    }
    return parents;
}

bool is_directory_entry(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// What the agent has in the worktree that the move must leave alone, among the paths the move
// changes: a path whose index entry differs from `from` (staged), whose file differs from its
// index entry (changed, deleted), that is not in the index but there in the worktree (untracked,
// ignored), or that lies under a file, a link or such a path where the move needs a directory.
struct AgentChanges {
    std::set<std::string> touched;
    std::set<std::string> staged;  // of those, the ones whose index entry is the agent's
};

std::expected<AgentChanges, git::GitError> agent_changes(const fs::path& worktree,
                                                         const std::string& from,
                                                         const std::vector<ChangedPath>& moving) {
    // Stat information only changed (a file touched, copied back as it was) is no change.
    (void)git_in(worktree, {"update-index", "-q", "--refresh"}, kLongLimit);
    auto staged = raw(worktree, {"diff-index", "--cached", "-z", "--raw", "--no-renames",
                                 "--no-abbrev", from, "--"});
    if (!staged) {
        return std::unexpected(staged.error());
    }
    auto dirty = raw(worktree, {"diff-files", "-z", "--raw", "--no-renames", "--no-abbrev", "--"});
    if (!dirty) {
        return std::unexpected(dirty.error());
    }
    std::map<std::string, bool> in_index;  // of the paths the index differs from `from` in
    for (const ChangedPath& change : *staged) {
        in_index[change.path] = change.after.has_value();
    }
    std::set<std::string> differs_from_index;
    for (const ChangedPath& change : *dirty) {
        differs_from_index.insert(change.path);
    }
    std::set<std::string> going;  // paths the move deletes
    for (const ChangedPath& change : moving) {
        if (!change.after) {
            going.insert(change.path);
        }
    }
    AgentChanges changes;
    for (const ChangedPath& change : moving) {
        const std::string& path = change.path;
        const auto indexed = in_index.find(path);
        const bool staged_here = indexed != in_index.end();
        const bool tracked = staged_here ? indexed->second : change.before.has_value();
        bool touched =
            staged_here || differs_from_index.contains(path) ||
            (!tracked && platform::entry_exists(worktree / platform::path_from_utf8(path)));
        for (const std::string& parent : parents_of(path)) {
            const fs::path at = worktree / platform::path_from_utf8(parent);
            touched = touched || changes.touched.contains(parent) ||
                      (change.after && platform::entry_exists(at) && !is_directory_entry(at) &&
                       !going.contains(parent));
        }
        if (touched) {
            changes.touched.insert(path);
            if (staged_here) {
                changes.staged.insert(path);
            }
        }
    }
    return changes;
}

// `to` with every path the agent touched as `from` has it: the tree the two-tree merge goes
// towards, so that git leaves those paths alone.
std::expected<std::string, git::GitError> tree_leaving_alone(const fs::path& worktree,
                                                             const std::string& to,
                                                             const std::vector<ChangedPath>& moving,
                                                             const AgentChanges& changes) {
    const std::optional<fs::path> index = admin_file(worktree, owlery::kMoveIndexName);
    if (!index) {
        return std::unexpected(git::GitError{git::NonZeroExit{"no administrative directory"}});
    }
    fs::path lock = *index;
    lock += ".lock";
    remove_file(lock);  // what a killed run left
    remove_file(*index);
    std::vector<IndexChange> back;
    for (const ChangedPath& change : moving) {
        if (changes.touched.contains(change.path)) {
            back.push_back({change.path, change.before});
        }
    }
    auto tree = base::and_then(
        base::and_then(git_with_index(*index, {"read-tree", std::string(to)}),
                       [&](const std::string&) {
                           return git_with_index(*index, {"update-index", "-z", "--index-info"},
                                                 detail::index_info(back));
                       }),
        [&](const std::string&) { return git_with_index(*index, {"write-tree"}); });
    remove_file(*index);
    return tree;
}

// The index entries of the touched paths the agent did not stage go to `to`'s version, so that
// the index is the new commit's but for what the agent staged itself, and a later commit carries
// nothing of `from` back.
std::expected<void, git::GitError> index_to_new_version(const fs::path& worktree,
                                                        const std::vector<ChangedPath>& moving,
                                                        const AgentChanges& changes) {
    std::vector<IndexChange> forward;
    for (const ChangedPath& change : moving) {
        if (changes.touched.contains(change.path) && !changes.staged.contains(change.path)) {
            forward.push_back({change.path, change.after});
        }
    }
    if (forward.empty()) {
        return {};
    }
    auto set = git_in(worktree, {"update-index", "-z", "--index-info"}, kLongLimit,
                      detail::index_info(forward));
    if (!set) {
        return std::unexpected(set.error());
    }
    return {};
}

// The touched paths whose version in the worktree (or, staged, in the index) is not `to`'s.
std::expected<std::vector<std::string>, git::GitError> kept_versions(
    const fs::path& worktree, const std::string& to, const std::vector<ChangedPath>& moving,
    const AgentChanges& changes) {
    (void)git_in(worktree, {"update-index", "-q", "--refresh"}, kLongLimit);
    auto differing =
        raw(worktree, {"diff-index", "-z", "--raw", "--no-renames", "--no-abbrev", to, "--"});
    if (!differing) {
        return std::unexpected(differing.error());
    }
    std::set<std::string> kept;
    for (const ChangedPath& change : *differing) {
        if (changes.touched.contains(change.path)) {
            kept.insert(change.path);
        }
    }
    // A file `to` does not have, which the agent changed or made: untracked now, and still there.
    for (const ChangedPath& change : moving) {
        if (!change.after && changes.touched.contains(change.path) &&
            platform::entry_exists(worktree / platform::path_from_utf8(change.path))) {
            kept.insert(change.path);
        }
    }
    return std::vector<std::string>(kept.begin(), kept.end());
}

// The worktree's index and files from `from` to `to`, the agent's own changes kept. Every step
// can be made again from where a kill stopped the last: a file the merge already wrote reads as
// a change of the agent's whose content is `to`'s, and its index entry just goes forward.
std::expected<std::vector<std::string>, git::GitError> bring_along(const fs::path& worktree,
                                                                   const std::string& from,
                                                                   const std::string& to) {
    auto moving = raw(worktree, {"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev",
                                 from, to, "--"});
    if (!moving) {
        return std::unexpected(moving.error());
    }
    if (moving->empty()) {
        return std::vector<std::string>{};
    }
    GitResult merged = std::unexpected(git::GitError{git::NonZeroExit{}});
    AgentChanges changes;
    for (int attempt = 0; attempt < kMergeTries && !merged; ++attempt) {
        auto found = agent_changes(worktree, from, *moving);
        if (!found) {
            return std::unexpected(found.error());
        }
        changes = std::move(*found);
        std::string target(to);
        if (!changes.touched.empty()) {
            auto tree = tree_leaving_alone(worktree, to, *moving, changes);
            if (!tree) {
                return std::unexpected(tree.error());
            }
            target = *tree;
        }
        merged = git_in(worktree, {"read-tree", "-m", "-u", std::string(from), target}, kLongLimit);
    }
    if (!merged) {
        return std::unexpected(merged.error());
    }
    if (changes.touched.empty()) {
        return std::vector<std::string>{};  // the worktree is the new commit's, all of it
    }
    if (auto forward = index_to_new_version(worktree, *moving, changes); !forward) {
        return std::unexpected(forward.error());
    }
    return kept_versions(worktree, to, *moving, changes);
}

// Nothing moves without its journal: a kill after the move would leave nobody to finish it.
std::expected<void, git::GitError> write_journal(const std::optional<fs::path>& file,
                                                 const BranchMove& move) {
    if (!file) {
        return std::unexpected(git::GitError{git::NonZeroExit{"no administrative directory"}});
    }
    if (auto written = owlery::write_file_atomic(*file, move_json(move)); !written) {
        return std::unexpected(git::GitError{git::WaitFailed{written.error()}});
    }
    return {};
}

std::optional<BranchMove> read_journal(const fs::path& file) {
    const auto text = platform::read_regular_file(file, 4 << 20);
    return text ? move_from_json(*text) : std::nullopt;
}

// The decision is kept once the worktree has followed, with the paths where it kept the agent's
// version. Its loss (a full disk) loses only words: the branch and the worktree are right.
void keep_decision(const fs::path& worktree, const BranchMove& move,
                   std::vector<std::string> kept) {
    if (!move.decision) {
        return;
    }
    ReplayDecision decision = *move.decision;
    decision.kept_uncommitted = std::move(kept);
    (void)keep_last_replay(worktree, decision);
}

GitResult branch_tip(const fs::path& worktree, const std::string& branch) {
    return git_in(worktree, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}, kLongLimit);
}

}  // namespace

std::string move_json(const BranchMove& move) {
    Json record = {
        {"branch", move.branch}, {"from", move.from}, {"to", move.to}, {"decision", nullptr}};
    if (move.decision) {
        record["decision"] = Json::parse(decision_json(*move.decision));
    }
    return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<BranchMove> move_from_json(std::string_view text) {
    const std::optional<Json> parsed = base::parse_json_strictly(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    BranchMove move;
    for (auto [name, field] : {std::pair{"branch", &move.branch}, std::pair{"from", &move.from},
                               std::pair{"to", &move.to}}) {
        const auto found = parsed->find(name);
        if (found == parsed->end() || !found->is_string()) {
            return std::nullopt;
        }
        *field = found->get<std::string>();
    }
    const auto decision = parsed->find("decision");
    if (decision != parsed->end() && !decision->is_null()) {
        move.decision = decision_from_json(decision->dump());
        if (!move.decision) {
            return std::nullopt;
        }
    }
    return move;
}

bool has_cut_off_move(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    return admin && has_cut_off_move_in(*admin);
}

bool has_cut_off_move_in(const fs::path& admin) {
    return platform::entry_exists(admin / owlery::kBranchMoveName);
}

std::expected<std::vector<std::string>, git::GitError> move_branch(const fs::path& worktree,
                                                                   const BranchMove& move) {
    const std::optional<fs::path> journal = admin_file(worktree, owlery::kBranchMoveName);
    if (auto written = write_journal(journal, move); !written) {
        return std::unexpected(written.error());
    }
    auto moved = git_in(worktree,
                        {"update-ref", "-m", "orv sync: onto the remote's commits",
                         "refs/heads/" + move.branch, move.to, move.from},
                        kLongLimit);
    // A run ended at its limit may have moved the branch all the same: only the branch itself
    // tells whether the journal is still needed.
    if (!moved && branch_tip(worktree, move.branch).value_or("") != move.to) {
        remove_file(journal);
        return std::unexpected(moved.error());
    }
    auto kept = bring_along(worktree, move.from, move.to);
    if (!kept) {
        return kept;
    }
    keep_decision(worktree, move, *kept);
    remove_file(journal);
    return kept;
}

std::expected<void, git::GitError> attach_head(const fs::path& worktree, const BranchMove& move) {
    const std::optional<fs::path> journal = admin_file(worktree, owlery::kBranchMoveName);
    if (auto written = write_journal(journal, move); !written) {
        return std::unexpected(written.error());
    }
    auto attached =
        git_in(worktree, {"symbolic-ref", "HEAD", "refs/heads/" + move.branch}, kLongLimit);
    if (!attached && head_branch(worktree) != move.branch) {
        remove_file(journal);
        return std::unexpected(attached.error());
    }
    auto kept = bring_along(worktree, move.from, move.to);
    if (!kept) {
        return std::unexpected(kept.error());
    }
    remove_file(journal);
    return {};
}

CutOffOutcome finish_cut_off_move(const fs::path& worktree) {
    const std::optional<fs::path> journal = admin_file(worktree, owlery::kBranchMoveName);
    if (!journal || !platform::entry_exists(*journal)) {
        return {};
    }
    fs::path unfinished_write = *journal;
    unfinished_write += ".tmp";
    remove_file(unfinished_write);
    const std::optional<BranchMove> move = read_journal(*journal);
    const std::optional<std::string> head = head_branch(worktree);
    if (!move || head != move->branch) {
        // Without a journal to read nothing can be finished; with HEAD off the branch the
        // detached HEAD is mended on its own terms.
        remove_file(journal);
        return {CutOffMove::Dropped, std::nullopt};
    }
    auto tip = branch_tip(worktree, move->branch);
    if (!tip) {
        return {CutOffMove::Unfinished, tip.error()};
    }
    if (*tip != move->to) {
        remove_file(journal);
        return {CutOffMove::Dropped, std::nullopt};
    }
    auto kept = bring_along(worktree, move->from, move->to);
    if (!kept) {
        return {CutOffMove::Unfinished, kept.error()};
    }
    keep_decision(worktree, *move, std::move(*kept));
    remove_file(journal);
    return {CutOffMove::Finished, std::nullopt};
}

}  // namespace orv::sync
