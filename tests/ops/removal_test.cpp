/*
 * Checks removing an agent: what goes, what stays, and when the removal is refused. By default the
 * worktree is deleted and the branch kept. Uncommitted work and unpushed commits each stop a
 * removal unless it is forced, and a directory that is not the agent's worktree is left alone even
 * then. The tests compare the result of remove_agent with the refs in the seed repository and the
 * files on disk, and take snapshots around refusals to show that nothing was touched. Status,
 * history, repair and add_agent serve to show how the rest of the library sees a removed agent.
 */
#include <orv/ops/removal.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <orv/ops/control.hpp>
#include <orv/ops/history.hpp>
#include <orv/ops/repair.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::tree_snapshot;
using orv::testing::with_test_identity;
using orv::testing::write_text;
using RemoveWhy = RemoveRefused::Why;

// Nothing comes back for a tracked error, so a comparison with a reason fails when removal broke
// down instead of being refused.
std::optional<RemoveWhy> removal_refused(const RemoveError& error) {
    if (const auto* refused = std::get_if<RemoveRefused>(&error)) {
        return refused->why;
    }
    return std::nullopt;
}

// Text for failure messages only: a tracked error is spelled out, while a refusal is just named,
// since the tests check its reason apart.
std::string error_text(const RemoveError& error) {
    if (const auto* failed = std::get_if<tracked::TrackedError>(&error)) {
        return tracked::debug(*failed);
    }
    return "refused";
}

class RemoveAgentTest : public ::testing::Test {
  protected:
    fs::path worktree(std::string_view id = "quill") const {
        return owlery::agent_worktree_dir(id);
    }
    // Adds one commit per call and creates the agent on the first one. With sync enabled it pushes
    // as well, which the branch test relies on.
    void commit(const std::string& file, const std::string& text, std::string_view id = "quill") {
        ASSERT_TRUE(tracked::ensure_agent_worktree(id).has_value());
        write_text(worktree(id) / file, text);
        auto committed =
            tracked::commit_agent_payload(id, std::vector<std::string>{file}, "commit " + file);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    }
    // Full names of all refs in the shared repository, to search for branches and other refs by
    // prefix.
    std::string refs() const {
        return git_out(owlery::seed_repo_dir(), {"for-each-ref", "--format=%(refname)"});
    }
    // Skips agents marked as removed: known_agents may still report one whose branch remains. The
    // order is that of known_agents, which the comparisons rely on.
    std::vector<std::string> known_ids() const {
        std::vector<std::string> ids;
        for (const KnownAgent& known : known_agents()) {
            if (!known.removed) {
                ids.push_back(known.id);
            }
        }
        return ids;
    }

    orv::testing::TestHome home_;
};

// The worktree goes, the history stays, and nothing brings the agent back unasked: not the
// status, not a repair. `agent add` does, on its old branch.
TEST_F(RemoveAgentTest, KeepsTheBranchAndItsHistory) {
    commit("notes.md", "one\n");
    commit("other.md", "x\n", "bob");
    // Taken before the removal, as the worktree it is read from will be gone.
    const std::string tip = git_out(worktree(), {"rev-parse", "HEAD"});

    // Empty options: no force, and the branch is to be kept.
    auto removed = remove_agent("quill", {});
    ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
    EXPECT_TRUE(removed->worktree_removed);
    EXPECT_FALSE(removed->branch_deleted);
    EXPECT_EQ(removed->branch_tip, tip);
    EXPECT_FALSE(fs::exists(worktree()));
    // Read from the seed repository, which still holds the branch at the same commit.
    EXPECT_EQ(git_out(owlery::seed_repo_dir(), {"rev-parse", "refs/heads/a-quill"}), tip);
    EXPECT_EQ(known_ids(), std::vector<std::string>{"bob"});
    auto statuses = all_agent_status();
    ASSERT_TRUE(statuses.has_value());
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ((*statuses)[0].id, "bob");
    // History is read from the branch, so it needs no worktree.
    auto history = agent_history("quill", std::nullopt);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->size(), 1u);

    // A repair mends homes, and a branch without a worktree could look like damage. The removal
    // must be remembered, so that quill is neither rebuilt nor listed.
    auto repaired = repair_home();
    ASSERT_TRUE(repaired.has_value());
    EXPECT_FALSE(fs::exists(worktree()));
    for (const AgentRepair& agent : repaired->agents) {
        EXPECT_NE(agent.id, "quill");
    }
    // A second removal finds no agent, although its branch is still there.
    auto again = remove_agent("quill", {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(removal_refused(again.error()), RemoveWhy::NoSuchAgent);

    auto added = add_agent("quill");
    ASSERT_TRUE(added.has_value());
    // The new worktree stands on the old tip, not on a fresh start, so the files of the earlier
    // commits are back.
    EXPECT_EQ(git_out(worktree(), {"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(orv::testing::read_text(worktree() / "notes.md"), "one\n");
    // Once the agent is back no ref may stay below this prefix, or it would go on counting as
    // removed.
    EXPECT_EQ(refs().find("refs/orv/removed/"), std::string::npos) << refs();
    EXPECT_EQ(known_ids(), (std::vector<std::string>{"bob", "quill"}));
}

TEST_F(RemoveAgentTest, RefusesUncommittedWorkUnlessForced) {
    commit("notes.md", "one\n");
    // A second tracked file, so that the case of a deletion has one of its own and notes.md stays
    // whole.
    commit("ignore.md", "old\n");
    struct Case {
        std::string name;
        // Run inside the loop and not while the table is built, so that each change meets a
        // worktree the previous round has put back in order.
        std::function<void()> make;
        std::vector<WorktreeFile> files;
        std::size_t stash_entries = 0;
    };
    // The stash case ends with clean files, since stashing puts the committed text back. Its list
    // of files is therefore empty, and the one stash entry alone must cause the refusal.
    const std::vector<Case> cases = {
        {"modified",
         [&] { write_text(worktree() / "notes.md", "two\n"); },
         {{"notes.md", FileChange::Modified}}},
        {"untracked",
         [&] { write_text(worktree() / "draft one.md", "d\n"); },
         {{"draft one.md", FileChange::Untracked}}},
        {"deleted",
         [&] { fs::remove(worktree() / "ignore.md"); },
         {{"ignore.md", FileChange::Deleted}}},
        {"stashed",
         [&] {
             write_text(worktree() / "notes.md", "stashed\n");
             // A stash is stored as commits, so git needs an author's name and address for it.
             ASSERT_TRUE(git_ok(worktree(), with_test_identity({"stash", "push", "-q"})));
         },
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Taken after the change is made, so that the later comparison covers the uncommitted work
        // itself.
        const auto before = tree_snapshot(worktree());
        auto refused = remove_agent("quill", {});
        ASSERT_FALSE(refused.has_value());
        // Stops the test on another kind of error, because std::get below throws unless the error
        // holds a refusal.
        ASSERT_EQ(removal_refused(refused.error()), RemoveWhy::UncommittedWork)
            << error_text(refused.error());
        const auto& refusal = std::get<RemoveRefused>(refused.error());
        EXPECT_EQ(refusal.files, c.files);
        EXPECT_EQ(refusal.stash_entries, c.stash_entries);
        // A refusal must come before the first deletion: the whole tree is as it was, not just the
        // changed file.
        EXPECT_EQ(tree_snapshot(worktree()), before);
        // Brings back modified and deleted files from the index. Untracked ones are left by it and
        // need the clean that follows.
        ASSERT_TRUE(git_ok(worktree(), {"checkout", "-q", "--", "."}));
        ASSERT_TRUE(git_ok(worktree(), {"clean", "-qfd"}));
        // An entry left behind would be counted in every later refusal.
        if (c.stash_entries > 0) {
            ASSERT_TRUE(git_ok(worktree(), {"stash", "drop", "-q"}));
        }
    }

    // What the agent's own ignore file matches would go with the worktree as well.
    commit(".gitignore", "*.tmp\n");
    // Plain git status would not mention this file, as the committed pattern hides it. It has to
    // be asked for explicitly.
    write_text(worktree() / "cache.tmp", "c\n");
    auto ignored = remove_agent("quill", {});
    ASSERT_FALSE(ignored.has_value());
    EXPECT_EQ(std::get<RemoveRefused>(ignored.error()).files,
              (std::vector<WorktreeFile>{{"cache.tmp", FileChange::Ignored}}));

    // Adds a modified file to the ignored one, so that force has to override both kinds at once.
    write_text(worktree() / "notes.md", "lost on purpose\n");
    auto forced = remove_agent("quill", {.force = true});
    ASSERT_TRUE(forced.has_value()) << error_text(forced.error());
    EXPECT_FALSE(fs::exists(worktree()));
}

// The branch goes only when asked, only with its commits on the remote (or by force), and the
// remote's copy is never touched.
TEST_F(RemoveAgentTest, DeletesTheBranchOnlyWhenItsHistoryIsSafe) {
    commit("notes.md", "one\n");
    // The worktree is clean here, so the refusal can only come from the branch.
    auto unpushed = remove_agent("quill", {.delete_branch = true});
    ASSERT_FALSE(unpushed.has_value());
    ASSERT_EQ(removal_refused(unpushed.error()), RemoveWhy::UnpushedCommits);
    // Counts the agent's own commit and not the one its branch started from. With no remote set up
    // nothing was ever pushed, which the refusal tells apart from a remote that is merely behind.
    EXPECT_EQ(std::get<RemoveRefused>(unpushed.error()).unpushed, 1u);
    EXPECT_FALSE(std::get<RemoveRefused>(unpushed.error()).ever_pushed);
    EXPECT_TRUE(fs::exists(worktree() / "notes.md"));

    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    ASSERT_TRUE(enable_sync(owlery::git_path_text(remote)).has_value());
    // Needed after enabling: this commit starts the push, which carries the earlier commit along.
    // Both are then on the remote.
    commit("notes.md", "two\n");
    ASSERT_NE(scenario::remote_log(remote, "a-quill"), "");
    const std::string remote_tip = git_out(remote, {"rev-parse", "a-quill"});

    // The same request as before, still without force: only the state of the remote has changed.
    auto removed = remove_agent("quill", {.delete_branch = true});
    ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
    EXPECT_TRUE(removed->branch_deleted);
    EXPECT_EQ(refs().find("refs/heads/a-quill"), std::string::npos) << refs();
    // The tip on the remote is unchanged, so the deletion stayed local.
    EXPECT_EQ(git_out(remote, {"rev-parse", "a-quill"}), remote_tip);
    // With the branch gone as well, nothing is left to know the agent by.
    EXPECT_TRUE(known_ids().empty());

    // Forced, a branch whose commits never left goes too.
    commit("notes.md", "bob\n", "bob");
    auto forced = remove_agent("bob", {.delete_branch = true, .force = true});
    ASSERT_TRUE(forced.has_value()) << error_text(forced.error());
    EXPECT_TRUE(forced->branch_deleted);
}

TEST_F(RemoveAgentTest, LeavesWhatIsNotItsWorktreeAlone) {
    // Makes the seed repository and the agents directory, in which the next lines put strangers
    // beside a real worktree.
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    const fs::path agents = worktree().parent_path();
    fs::create_directories(agents / "plain");
    write_text(agents / "plain" / "keep.md", "mine\n");
    // A repository of its own, unlike "plain": having a .git is not enough to count as an agent's
    // worktree.
    fs::create_directories(agents / "mine");
    ASSERT_TRUE(git_ok(agents / "mine", {"init", "-q"}));
    struct Case {
        std::string id;
        std::optional<RemoveWhy> why;
    };
    const std::vector<Case> cases = {
        {"plain", RemoveWhy::NotAWorktree},
        {"mine", RemoveWhy::NotAWorktree},
        {"nobody", RemoveWhy::NoSuchAgent},
    };
    for (const Case& c : cases) {
        const auto before = tree_snapshot(agents);
        // The strongest options on purpose. Force gives up the agent's own work, but does not
        // widen what may be deleted.
        auto refused = remove_agent(c.id, {.delete_branch = true, .force = true});
        ASSERT_FALSE(refused.has_value()) << c.id;
        EXPECT_EQ(removal_refused(refused.error()), c.why) << c.id;
        EXPECT_EQ(tree_snapshot(agents), before) << c.id;
    }
    // An id that would step out of the agents directory fails as invalid, before any question of
    // refusal arises.
    auto invalid = remove_agent("../quill", {});
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(std::holds_alternative<tracked::TrackedError>(invalid.error()));

    // An agent's directory whose worktree was emptied by hand: it goes, its branch stays.
    fs::remove_all(worktree());
    // Leaves an empty directory with no .git in it. Unlike "plain" it belongs to a known agent and
    // holds nothing to lose, so it goes without force.
    fs::create_directories(worktree());
    auto emptied = remove_agent("quill", {});
    ASSERT_TRUE(emptied.has_value()) << error_text(emptied.error());
    EXPECT_FALSE(fs::exists(worktree()));
}

}  // namespace
}  // namespace orv::ops
