/*
 * Drives repair_home over homes put into chosen states and checks the report it returns against
 * what then lies on disk. Each test first sets up a TestHome, then breaks or leaves alone what
 * ensure_agent_worktree made, then calls the repair and looks agents up by id. Trouble with one
 * agent shows in that agent's entry, while the repair as a whole fails only when the repository
 * itself cannot be had.
 */
#include "common/inspect/repair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/owlery/home.hpp"
#include "common/tracked/worktree.hpp"
#include "support/git_query.hpp"
#include "support/test_env.hpp"

namespace orv::inspect {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;

// The pointer leads into the report, so it lasts only as long as the report does. An id that was
// not checked gives null, which is why the tests assert on it before reading through it.
const AgentRepair* find(const RepairReport& report, std::string_view id) {
    for (const AgentRepair& agent : report.agents) {
        if (agent.id == id) {
            return &agent;
        }
    }
    return nullptr;
}

TEST(RepairTest, FreshHomeIsBootstrappedWithNothingElseToDo) {
    orv::testing::TestHome home;
    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_TRUE(report->bootstrapped);
    EXPECT_EQ(report->repository, owlery::seed_repo_dir());
    EXPECT_TRUE(fs::exists(report->repository / "HEAD"));
    EXPECT_EQ(report->migrated, 0u);
    EXPECT_EQ(report->migration_error, std::nullopt);
    EXPECT_TRUE(report->agents.empty());

    // The second run finds the repository the first one made, so a repair can be repeated without
    // bootstrapping again.
    auto again = repair_home();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->bootstrapped);
}

TEST(RepairTest, EachAgentIsCheckedAndWhatItTookIsReported) {
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    ASSERT_TRUE(tracked::ensure_agent_worktree("bob").has_value());
    // bob's directory is gone, cara's holds files but is no worktree, quill has a stale lock.
    fs::remove_all(owlery::agent_worktree_dir("bob"));
    // cara never goes through ensure_agent_worktree, so hers is a plain directory without .git;
    // salvaging must add that and keep her file.
    const fs::path cara = owlery::agent_worktree_dir("cara");
    fs::create_directories(cara);
    write_text(cara / "notes.md", "cara's notes\n");
    // Git keeps a linked worktree's index, and so its lock, under the main repository and not in
    // the worktree's own directory.
    const fs::path lock = owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock";
    write_text(lock, "");
    // Backdated because a lock written just now could belong to a git still at work; only its age
    // marks it as left behind.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // And one agent still in the legacy flat layout.
    write_text(owlery::tracked_dir() / "dora.md", "dora's context\n");

    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_FALSE(report->bootstrapped);
    // Only dora is migrated. That happens before the agents are checked, so she is reported below
    // as Present and not as Added.
    EXPECT_EQ(report->migrated, 1u);
    ASSERT_NE(find(*report, "quill"), nullptr);
    EXPECT_EQ(find(*report, "quill")->worktree, WorktreeRepair::Present);
    EXPECT_TRUE(find(*report, "quill")->cleared_stale_lock);
    EXPECT_FALSE(fs::exists(lock));
    ASSERT_NE(find(*report, "bob"), nullptr);
    EXPECT_EQ(find(*report, "bob")->worktree, WorktreeRepair::Added);
    EXPECT_EQ(git_out(owlery::agent_worktree_dir("bob"), {"branch", "--show-current"}), "a-bob");
    ASSERT_NE(find(*report, "cara"), nullptr);
    EXPECT_EQ(find(*report, "cara")->worktree, WorktreeRepair::Salvaged);
    EXPECT_EQ(read_text(cara / "notes.md"), "cara's notes\n");
    EXPECT_TRUE(fs::exists(cara / ".git"));
    ASSERT_NE(find(*report, "dora"), nullptr);
    EXPECT_EQ(find(*report, "dora")->worktree, WorktreeRepair::Present);
    EXPECT_EQ(read_text(owlery::agent_worktree_dir("dora") / "live_context.md"),
              "dora's context\n");
}

TEST(RepairTest, OneAgentFailingDoesNotStopTheOthers) {
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    // bob's worktree is gone and its branch is checked out in quill's: git refuses to check it
    // out a second time.
    const fs::path bob = owlery::agent_worktree_dir("bob");
    ASSERT_TRUE(tracked::ensure_agent_worktree("bob").has_value());
    fs::remove_all(bob);
    // Without the prune git would still hold a-bob to be checked out in the deleted directory and
    // refuse the checkout in quill's.
    ASSERT_TRUE(orv::testing::git_ok(owlery::seed_repo_dir(), {"worktree", "prune"}));
    ASSERT_TRUE(
        orv::testing::git_ok(owlery::agent_worktree_dir("quill"), {"checkout", "-q", "a-bob"}));

    auto report = repair_home();
    // The call succeeds although bob cannot be repaired: his failure is carried in his own entry.
    ASSERT_TRUE(report.has_value());
    ASSERT_NE(find(*report, "bob"), nullptr);
    EXPECT_EQ(find(*report, "bob")->worktree, WorktreeRepair::Failed);
    ASSERT_TRUE(find(*report, "bob")->error.has_value());
    EXPECT_NE(find(*report, "bob")->error->find("worktree add failed"), std::string::npos)
        << *find(*report, "bob")->error;
    ASSERT_NE(find(*report, "quill"), nullptr);
    EXPECT_EQ(find(*report, "quill")->worktree, WorktreeRepair::Present);
}

TEST(RepairTest, WithoutGitTheRepositoryCannotBeBroughtUp) {
    orv::testing::TestHome home;
    orv::testing::NoGitOnPath no_git;
    auto report = repair_home();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), tracked::TrackedError(tracked::GitUnavailable{}));
}

}  // namespace
}  // namespace orv::inspect
