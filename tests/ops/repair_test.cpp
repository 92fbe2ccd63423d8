#include "common/ops/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/owlery/home.hpp"
#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/process.hpp"
#include "support/dead_run.hpp"
#include "support/git_query.hpp"
#include "support/test_env.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;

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
    const fs::path cara = owlery::agent_worktree_dir("cara");
    fs::create_directories(cara);
    write_text(cara / "notes.md", "cara's notes\n");
    const fs::path lock = owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock";
    write_text(lock, "");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // And one agent still in the legacy flat layout.
    write_text(owlery::tracked_dir() / "dora.md", "dora's context\n");

    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_FALSE(report->bootstrapped);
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
    ASSERT_TRUE(orv::testing::git_ok(owlery::seed_repo_dir(), {"worktree", "prune"}));
    ASSERT_TRUE(
        orv::testing::git_ok(owlery::agent_worktree_dir("quill"), {"checkout", "-q", "a-bob"}));

    auto report = repair_home();
    ASSERT_TRUE(report.has_value());
    ASSERT_NE(find(*report, "bob"), nullptr);
    EXPECT_EQ(find(*report, "bob")->worktree, WorktreeRepair::Failed);
    ASSERT_TRUE(find(*report, "bob")->error.has_value());
    EXPECT_NE(find(*report, "bob")->error->find("worktree add failed"), std::string::npos)
        << *find(*report, "bob")->error;
    ASSERT_NE(find(*report, "quill"), nullptr);
    EXPECT_EQ(find(*report, "quill")->worktree, WorktreeRepair::Present);
}

const RepairCheck* find_check(const RepairReport& report, std::string_view what) {
    for (const RepairCheck& check : report.checks) {
        // Paths in a check are the system's own: "seed\\config.lock" on Windows.
        std::string seen = check.what;
        std::replace(seen.begin(), seen.end(), '\\', '/');
        if (seen == what || seen.ends_with(what)) {
            return &check;
        }
    }
    return nullptr;
}

std::string all_checks(const RepairReport& report) {
    std::string text;
    for (const RepairCheck& check : report.checks) {
        text += check.what + " [" + std::to_string(static_cast<int>(check.outcome)) + "] " +
                check.detail + " / " + check.next_step + "\n";
    }
    return text;
}

// Without git nothing else can be looked at; that alone is said, as something still wrong, with
// what to do about it.
TEST(RepairTest, WithoutGitOnlyThatIsReportedAndItIsBroken) {
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    orv::testing::NoGitOnPath no_git;
    auto report = repair_home();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->still_broken());
    ASSERT_EQ(report->checks.size(), 1u) << all_checks(*report);
    EXPECT_EQ(report->checks[0].what, "git");
    EXPECT_EQ(report->checks[0].outcome, CheckOutcome::StillWrong);
    EXPECT_NE(report->checks[0].next_step.find("PATH"), std::string::npos);
    EXPECT_TRUE(report->agents.empty());
}

TEST(RepairTest, HealthyHomeHasNothingWrong) {
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    auto report = repair_home();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->still_broken()) << all_checks(*report);
    for (const RepairCheck& check : report->checks) {
        EXPECT_EQ(check.outcome, CheckOutcome::Fine) << all_checks(*report);
    }
    ASSERT_NE(find_check(*report, "objects"), nullptr);
}

// Each way a home was found damaged, made on a home where agent quill has one commit: what repair
// says about it, whether anything is still broken after it, and whether the next commit works.
TEST(RepairTest, DamagedStatesAreMendedOrReported) {
    using namespace std::chrono_literals;
    const auto bare = [] { return owlery::seed_repo_dir(); };
    const auto quill = [] { return owlery::agent_worktree_dir("quill"); };
    const struct {
        std::string name;
        std::function<void()> damage;
        std::string check;  // the check that tells (its name, or the end of a path)
        CheckOutcome outcome;
        bool broken_after;
        std::function<void()> expect_after = [] {};  // what else must hold after the repair
    } cases[] = {
        {"a bootstrap killed before main, holding the config's lock",
         [&] {
             fs::remove(bare() / "refs" / "heads" / "main");
             orv::testing::leave_dead_run(bare(), 2000ms);
             orv::testing::write_lock_dated(bare() / "config.lock", bare(), 200ms);
         },
         "main", CheckOutcome::Fixed, false},
        {"a lock left by the killed bootstrap",
         [&] {
             orv::testing::leave_dead_run(bare(), 2000ms);
             orv::testing::write_lock_dated(bare() / "config.lock", bare(), 200ms);
         },
         "seed/config.lock", CheckOutcome::Fixed, false},
        {"HEAD that git cannot read", [&] { write_text(bare() / "HEAD", "garbage\n"); }, "HEAD",
         CheckOutcome::Fixed, false},
        {"the object store deleted", [&] { orv::testing::remove_tree(bare() / "objects"); },
         "objects", CheckOutcome::StillWrong, true},
        {"an object of the agent's branch deleted",
         [&] {
             const std::string blob = git_out(quill(), {"rev-parse", "HEAD:notes.md"});
             orv::testing::remove_tree(bare() / "objects" / blob.substr(0, 2) / blob.substr(2));
         },
         "objects", CheckOutcome::StillWrong, true},
        {"the root commit's tree never stored",
         [&] {
             orv::testing::remove_tree(bare() / "objects" / "4b" /
                                       "825dc642cb6eb9a060e54bf8d69288fbee4904");
         },
         "root tree", CheckOutcome::Fixed, false},
        {"a lock dated in the future that nobody holds",
         [&] {
             write_text(bare() / "packed-refs.lock", "");
             fs::last_write_time(bare() / "packed-refs.lock",
                                 fs::file_time_type::clock::now() + 1h);
         },
         "seed/packed-refs.lock", CheckOutcome::Fixed, false},
        {"a ref lock older than a minute that nobody holds",
         [&] {
             write_text(bare() / "refs" / "heads" / "a-quill.lock", "");
             fs::last_write_time(bare() / "refs" / "heads" / "a-quill.lock",
                                 fs::file_time_type::clock::now() - 5min);
         },
         "a-quill.lock", CheckOutcome::Fixed, false},
        {"an index written into a lock long ago that nobody holds",
         [&] {
             const fs::path lock = bare() / "worktrees" / "quill" / "index.lock";
             write_text(lock, "an index");
             fs::last_write_time(lock, fs::file_time_type::clock::now() - 5min);
         },
         "quill/index.lock", CheckOutcome::StillWrong, true},
        {"the worktree emptied",
         [&] {
             fs::remove_all(quill());
             fs::create_directories(quill());
         },
         "", CheckOutcome::Fine, false},
        // Left by an older version's sync killed as its rebase began: git cannot abort it.
        {"a rebase state git cannot abort",
         [&] {
             const fs::path state =
                 git_out(quill(), {"rev-parse", "--absolute-git-dir"}) + "/rebase-merge";
             fs::create_directories(state);
             write_text(fs::path(state) / "head-name", "refs/heads/a-quill\n");
             write_text(fs::path(state) / "interactive", "");
         },
         "worktree of quill", CheckOutcome::Fixed, false},
        {"a commit made on a detached HEAD",
         [&] {
             ASSERT_TRUE(git_ok(quill(), {"checkout", "-q", "--detach"}));
             write_text(quill() / "detached.md", "detached\n");
             ASSERT_TRUE(git_ok(quill(), {"add", "detached.md"}));
             ASSERT_TRUE(git_ok(
                 quill(), orv::testing::with_test_identity({"commit", "-q", "-m", "detached"})));
         },
         "worktree of quill", CheckOutcome::Fixed, false,
         [&] {
             EXPECT_EQ(git_out(quill(), {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
             EXPECT_TRUE(git_ok(quill(), {"cat-file", "-e", "a-quill:detached.md"}));
         }},
        // The commit on the detached HEAD deletes the file the branch changed since.
        {"a detached HEAD whose commit cannot go onto the branch",
         [&] {
             write_text(quill() / "notes.md", "notes, changed on the branch\n");
             ASSERT_TRUE(tracked::commit_agent_payload(
                 "quill", std::vector<std::string>{"notes.md"}, "changed"));
             ASSERT_TRUE(git_ok(quill(), {"checkout", "-q", "--detach", "HEAD~1"}));
             ASSERT_TRUE(git_ok(quill(), {"rm", "-q", "notes.md"}));
             ASSERT_TRUE(git_ok(
                 quill(), orv::testing::with_test_identity({"commit", "-q", "-m", "delete"})));
         },
         "worktree of quill", CheckOutcome::StillWrong, true},
        // Killed after the branch moved, before the worktree followed: the index and files are
        // still those of the commit before.
        {"a move of the branch cut off",
         [&] {
             const std::string before = git_out(quill(), {"rev-parse", "HEAD"});
             write_text(quill() / "notes.md", "notes, moved to\n");
             ASSERT_TRUE(tracked::commit_agent_payload(
                 "quill", std::vector<std::string>{"notes.md"}, "moved"));
             const std::string after = git_out(quill(), {"rev-parse", "HEAD"});
             ASSERT_TRUE(git_ok(quill(), {"read-tree", "-u", "--reset", before}));
             write_text(
                 git_out(quill(), {"rev-parse", "--absolute-git-dir"}) + "/orv-branch-move.json",
                 "{\"branch\": \"a-quill\", \"from\": \"" + before + "\", \"to\": \"" + after +
                     "\", \"decision\": null}");
         },
         "worktree of quill", CheckOutcome::Fixed, false,
         [&] {
             EXPECT_EQ(read_text(quill() / "notes.md"), "notes, moved to\n");
             EXPECT_EQ(git_out(quill(), {"status", "--porcelain", "--untracked-files=no"}), "");
         }},
        {"the agent's draft left in the stash, already back in the worktree",
         [&] {
             write_text(quill() / "draft.md", "draft\n");
             ASSERT_TRUE(git_ok(quill(), orv::testing::with_test_identity(
                                             {"stash", "push", "-q", "--include-untracked", "-m",
                                              "orv-sync:a-quill"})));
             ASSERT_TRUE(git_ok(quill(), {"stash", "apply", "-q"}));
         },
         "stash of quill", CheckOutcome::Fixed, false},
        {"the agent's draft in the stash, changed since in the worktree",
         [&] {
             write_text(quill() / "draft.md", "draft\n");
             ASSERT_TRUE(git_ok(quill(), orv::testing::with_test_identity(
                                             {"stash", "push", "-q", "--include-untracked", "-m",
                                              "orv-sync:a-quill"})));
             write_text(quill() / "draft.md", "another draft\n");
         },
         "stash of quill", CheckOutcome::StillWrong, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv::testing::TestHome home;
        ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
        write_text(quill() / "notes.md", "notes\n");
        ASSERT_TRUE(
            tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "n"));
        ASSERT_NO_FATAL_FAILURE(c.damage());

        auto report = repair_home();
        ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
        EXPECT_EQ(report->still_broken(), c.broken_after) << all_checks(*report);
        if (!c.check.empty()) {
            const RepairCheck* check = find_check(*report, c.check);
            ASSERT_NE(check, nullptr) << all_checks(*report);
            EXPECT_EQ(check->outcome, c.outcome) << all_checks(*report);
            EXPECT_EQ(check->next_step.empty(), c.outcome != CheckOutcome::StillWrong)
                << all_checks(*report);
        }
        c.expect_after();
        if (!c.broken_after) {
            write_text(quill() / "next.md", "next\n");
            auto next =
                tracked::commit_agent_payload("quill", std::vector<std::string>{"next.md"}, "next");
            EXPECT_TRUE(next.has_value()) << tracked::debug(next.error());
            EXPECT_TRUE(git_ok(bare(), {"fsck", "--connectivity-only", "--no-dangling"}));
        }
    }
}

#ifdef ORV_CLI_EXE
// `orv repair` exits 1 while something is still wrong, and says what on standard error.
TEST(RepairTest, CommandLineExitsOneWhileSomethingIsStillWrong) {
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    orv::testing::remove_tree(owlery::seed_repo_dir() / "objects");
    platform::LaunchSpec launch;
    launch.program = ORV_CLI_EXE;
    launch.args = {"repair"};
    const auto run = platform::run_to_end(launch);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status.code, 1);
    EXPECT_NE(run->err.find("objects is gone"), std::string::npos) << run->err;
}
#endif

}  // namespace
}  // namespace orv::ops
