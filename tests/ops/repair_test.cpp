/*
 * Runs repair_home() against temporary homes in known states and checks both the report it returns
 * and what is left on disk. The plain tests build a home by hand, call the repair once or twice
 * and look up agents or checks in the report through find and find_check. The parameterised part
 * takes its damage from a table: one shared body makes a home with a single commit, applies the
 * damage, repairs, compares the verdict and, where the home should be sound again, commits once
 * more. A TestHome has to exist before any path helper is called, because the paths are worked out
 * from the current home at the time of the call.
 */
#include <orv/ops/repair.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/case_name.hpp"
#include "support/dead_run.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using orv::testing::CaseName;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::leave_dead_run;
using orv::testing::NoGitOnPath;
using orv::testing::read_text;
using orv::testing::remove_tree;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_lock_dated;
using orv::testing::write_text;

// Returns a pointer into the report's own vector, so it is good only while that report lives and
// is not changed. An id that was not reported gives nullptr, which is why callers assert on the
// result before they dereference it.
const AgentRepair* find(const RepairReport& report, std::string_view id) {
    for (const AgentRepair& agent : report.agents) {
        if (agent.id == id) {
            return &agent;
        }
    }
    return nullptr;
}

TEST(RepairTest, FreshHomeIsBootstrappedWithNothingElseToDo) {
    TestHome home;
    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_TRUE(report->bootstrapped);
    EXPECT_EQ(report->repository, owlery::seed_repo_dir());
    EXPECT_TRUE(fs::exists(report->repository / "HEAD"));
    EXPECT_EQ(report->migrated, 0u);
    EXPECT_EQ(report->migration_error, std::nullopt);
    EXPECT_TRUE(report->agents.empty());

    // The second run finds the repository the first one made, so running repair again must not
    // count as another bootstrap.
    auto again = repair_home();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->bootstrapped);
}

TEST(RepairTest, EachAgentIsCheckedAndWhatItTookIsReported) {
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    ASSERT_TRUE(tracked::ensure_agent_worktree("bob").has_value());
    // bob's directory is gone, cara's holds files but is no worktree, quill has a stale lock.
    fs::remove_all(owlery::agent_worktree_dir("bob"));
    const fs::path cara = owlery::agent_worktree_dir("cara");
    fs::create_directories(cara);
    write_text(cara / "notes.md", "cara's notes\n");
    // Git keeps the index of a linked worktree, and so that index's lock, in the main repository's
    // worktrees directory and not beside the checked-out files.
    const fs::path lock = owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock";
    write_text(lock, "");
    // The lock is backdated by five minutes so that it counts as stale at once, without the test
    // having to wait.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // And one agent still in the legacy flat layout.
    write_text(owlery::tracked_dir() / "dora.md", "dora's context\n");

    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    // Creating the worktrees above has already set up the repository, so this run has nothing to
    // bootstrap.
    EXPECT_FALSE(report->bootstrapped);
    EXPECT_EQ(report->migrated, 1u);
    // The null check is fatal on purpose: the next lines dereference the same lookup.
    ASSERT_NE(find(*report, "quill"), nullptr);
    EXPECT_EQ(find(*report, "quill")->worktree, WorktreeRepair::Present);
    EXPECT_TRUE(find(*report, "quill")->cleared_stale_lock);
    EXPECT_FALSE(fs::exists(lock));
    ASSERT_NE(find(*report, "bob"), nullptr);
    EXPECT_EQ(find(*report, "bob")->worktree, WorktreeRepair::Added);
    EXPECT_EQ(git_out(owlery::agent_worktree_dir("bob"), {"branch", "--show-current"}), "a-bob");
    ASSERT_NE(find(*report, "cara"), nullptr);
    EXPECT_EQ(find(*report, "cara")->worktree, WorktreeRepair::Salvaged);
    // Salvaging has two halves: the file that was there keeps its text, and the directory gains
    // the .git entry that makes it a worktree.
    EXPECT_EQ(read_text(cara / "notes.md"), "cara's notes\n");
    EXPECT_TRUE(fs::exists(cara / ".git"));
    ASSERT_NE(find(*report, "dora"), nullptr);
    // By the time agents are checked the migration has already given dora a worktree, so it is
    // reported as Present and not as Added; the text of the flat file ends up in live_context.md.
    EXPECT_EQ(find(*report, "dora")->worktree, WorktreeRepair::Present);
    EXPECT_EQ(read_text(owlery::agent_worktree_dir("dora") / "live_context.md"),
              "dora's context\n");
}

TEST(RepairTest, OneAgentFailingDoesNotStopTheOthers) {
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    // bob's worktree is gone and its branch is checked out in quill's: git refuses to check it
    // out a second time.
    const fs::path bob = owlery::agent_worktree_dir("bob");
    // Bob's worktree is made first so that the branch a-bob exists; removing the directory
    // afterwards leaves the branch behind.
    ASSERT_TRUE(tracked::ensure_agent_worktree("bob").has_value());
    fs::remove_all(bob);
    // Pruning drops git's record of bob's vanished worktree. Without it git would still count
    // a-bob as checked out there and refuse the checkout in quill's worktree on the next line.
    ASSERT_TRUE(git_ok(owlery::seed_repo_dir(), {"worktree", "prune"}));
    ASSERT_TRUE(git_ok(owlery::agent_worktree_dir("quill"), {"checkout", "-q", "a-bob"}));

    auto report = repair_home();
    // The call as a whole succeeds; one agent's failure is carried in that agent's own entry.
    ASSERT_TRUE(report.has_value());
    ASSERT_NE(find(*report, "bob"), nullptr);
    EXPECT_EQ(find(*report, "bob")->worktree, WorktreeRepair::Failed);
    ASSERT_TRUE(find(*report, "bob")->error.has_value());
    EXPECT_NE(find(*report, "bob")->error->find("worktree add failed"), std::string::npos)
        << *find(*report, "bob")->error;
    ASSERT_NE(find(*report, "quill"), nullptr);
    EXPECT_EQ(find(*report, "quill")->worktree, WorktreeRepair::Present);
}

// Looks a check up by the end of its name, so "seed/config.lock" finds the check whatever
// temporary directory the home lies in. The first match in report order wins, and nullptr means
// that no check has such a name. An empty text would match the first check, so callers with
// nothing to look for must skip the call.
const RepairCheck* find_check(const RepairReport& report, std::string_view what) {
    for (const RepairCheck& check : report.checks) {
        // Paths in a check are the system's own: "seed\\config.lock" on Windows.
        std::string seen = check.what;
        // The slashes are changed in a copy, which leaves the report as repair wrote it for any
        // failure message printed later.
        std::replace(seen.begin(), seen.end(), '\\', '/');
        if (seen == what || seen.ends_with(what)) {
            return &check;
        }
    }
    return nullptr;
}

// Flattens the checks into one line apiece for failure messages; the outcome appears as its enum
// number, in square brackets.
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
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    // Git is hidden only after the worktree was made, since that step needs it, and stays hidden
    // until this object goes out of scope.
    NoGitOnPath no_git;
    auto report = repair_home();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->still_broken());
    // The size is asserted before checks[0] is read, as an empty vector would make that access
    // undefined.
    ASSERT_EQ(report->checks.size(), 1u) << all_checks(*report);
    EXPECT_EQ(report->checks[0].what, "git");
    EXPECT_EQ(report->checks[0].outcome, CheckOutcome::StillWrong);
    EXPECT_NE(report->checks[0].next_step.find("PATH"), std::string::npos);
    // Quill does exist in this home, so an empty list shows that the agents were not looked at,
    // not that there were none.
    EXPECT_TRUE(report->agents.empty());
}

TEST(RepairTest, HealthyHomeHasNothingWrong) {
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    auto report = repair_home();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->still_broken()) << all_checks(*report);
    for (const RepairCheck& check : report->checks) {
        EXPECT_EQ(check.outcome, CheckOutcome::Fine) << all_checks(*report);
    }
    // The loop above would pass on an empty list; this lookup proves that checks were really made.
    ASSERT_NE(find_check(*report, "objects"), nullptr);
}

// Each way a home was found damaged, made on a home where agent quill has one commit: what repair
// says about it, whether anything is still broken after it, and whether the next commit works.
struct DamageCase {
    std::string name;
    // Runs after the first commit and before the repair. It may use ASSERT macros, which leave
    // only this function, so the test body has to check for fatal failures itself.
    std::function<void()> damage;
    // When this is empty the body skips the lookup, and the outcome below is not compared.
    std::string check;  // the check that tells (its name, or the end of a path)
    CheckOutcome outcome;
    // False also promises a usable home: the body then makes another commit and runs git fsck.
    bool broken_after;
    // The default does nothing, so the body can call it without a test; calling an empty
    // std::function would throw.
    std::function<void()> expect_after = [] {};  // what else must hold after the repair
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter
// instead of the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

// Works the path out again on every call, which lets the lambdas in the table be built before the
// home they will act on exists.
fs::path seed() {
    return owlery::seed_repo_dir();
}

fs::path quill_worktree() {
    return owlery::agent_worktree_dir("quill");
}

// The table is built when the tests are registered, before a body has made its TestHome. For that
// reason paths and hashes are computed inside the lambdas; a path captured here would belong to
// some other home.
std::vector<DamageCase> damage_cases() {
    using namespace std::chrono_literals;
    return {
        {"BootstrapKilledBeforeMain",
         [] {
             // The branch is deleted through its ref file, which leaves the rest of the
             // repository, a-quill included, as it was.
             fs::remove(seed() / "refs" / "heads" / "main");
             leave_dead_run(seed(), 2000ms);
             write_lock_dated(seed() / "config.lock", seed(), 200ms);
         },
         "main", CheckOutcome::Fixed, false},
        {"LockOfAKilledBootstrap",
         [] {
             leave_dead_run(seed(), 2000ms);
             write_lock_dated(seed() / "config.lock", seed(), 200ms);
         },
         "seed/config.lock", CheckOutcome::Fixed, false},
        {"UnreadableHead", [] { write_text(seed() / "HEAD", "garbage\n"); }, "HEAD",
         CheckOutcome::Fixed, false},
        {"ObjectStoreDeleted", [] { remove_tree(seed() / "objects"); }, "objects",
         CheckOutcome::StillWrong, true},
        {"ObjectOfTheBranchDeleted",
         [] {
             // Git stores a loose object under the first two digits of its hash, with the rest as
             // the file name: a hash starting "ab12" lies in "ab/12...". The hash is read first,
             // while the object is still there to be named.
             const std::string blob = git_out(quill_worktree(), {"rev-parse", "HEAD:notes.md"});
             remove_tree(seed() / "objects" / blob.substr(0, 2) / blob.substr(2));
         },
         "objects", CheckOutcome::StillWrong, true},
        {"RootTreeNeverStored",
         [] { remove_tree(seed() / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904"); },
         "root tree", CheckOutcome::Fixed, false},
        {"FutureDatedLockNobodyHolds",
         [] {
             // Seen from now this lock has a negative age, so waiting for it to grow old would
             // take over an hour. The repair is expected to remove it all the same.
             write_text(seed() / "packed-refs.lock", "");
             fs::last_write_time(seed() / "packed-refs.lock",
                                 fs::file_time_type::clock::now() + 1h);
         },
         "seed/packed-refs.lock", CheckOutcome::Fixed, false},
        {"OldRefLockNobodyHolds",
         [] {
             // Git takes this file before it moves the branch, so leaving it in place would make
             // the commit after the repair fail.
             write_text(seed() / "refs" / "heads" / "a-quill.lock", "");
             fs::last_write_time(seed() / "refs" / "heads" / "a-quill.lock",
                                 fs::file_time_type::clock::now() - 5min);
         },
         "a-quill.lock", CheckOutcome::Fixed, false},
        {"OldIndexLockNobodyHolds",
         [] {
             // It is as old as the lock that EachAgentIsCheckedAndWhatItTookIsReported sees
             // cleared, but this one has content and that one is empty. Here the lock is expected
             // to be reported and not removed.
             const fs::path lock = seed() / "worktrees" / "quill" / "index.lock";
             write_text(lock, "an index");
             fs::last_write_time(lock, fs::file_time_type::clock::now() - 5min);
         },
         "quill/index.lock", CheckOutcome::StillWrong, true},
        {"WorktreeEmptied",
         [] {
             // Deleting and recreating leaves a directory without a .git entry. The case names no
             // check, so it rests on the overall verdict and on the commit that follows.
             fs::remove_all(quill_worktree());
             fs::create_directories(quill_worktree());
         },
         "", CheckOutcome::Fine, false},
        // Left by an older version's sync killed as its rebase began: git cannot abort it.
        {"RebaseStateGitCannotAbort",
         [] {
             // The git directory is asked for because a linked worktree's state lies in the main
             // repository; the .git in the worktree itself is a file.
             const fs::path state =
                 git_out(quill_worktree(), {"rev-parse", "--absolute-git-dir"}) + "/rebase-merge";
             // The mere presence of this directory makes git believe that a rebase is under way.
             // With just the two files below, git lacks the commit it would have to go back to.
             fs::create_directories(state);
             write_text(fs::path(state) / "head-name", "refs/heads/a-quill\n");
             write_text(fs::path(state) / "interactive", "");
         },
         "worktree of quill", CheckOutcome::Fixed, false},
        {"CommitMadeOnADetachedHead",
         [] {
             // With HEAD detached, the commit made below belongs to no branch, so it would be lost
             // from sight if HEAD were simply put back on a-quill.
             ASSERT_TRUE(git_ok(quill_worktree(), {"checkout", "-q", "--detach"}));
             write_text(quill_worktree() / "detached.md", "detached\n");
             ASSERT_TRUE(git_ok(quill_worktree(), {"add", "detached.md"}));
             ASSERT_TRUE(
                 git_ok(quill_worktree(), with_test_identity({"commit", "-q", "-m", "detached"})));
         },
         "worktree of quill", CheckOutcome::Fixed, false,
         [] {
             // Being back on the branch is not enough: the branch must also contain the file that
             // was committed while detached.
             EXPECT_EQ(git_out(quill_worktree(), {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
             EXPECT_TRUE(git_ok(quill_worktree(), {"cat-file", "-e", "a-quill:detached.md"}));
         }},
        // The commit on the detached HEAD deletes the file the branch changed since.
        {"DetachedCommitThatCannotGoOntoBranch",
         [] {
             // This makes a second commit on a-quill. HEAD~1 is then the first one, and deleting
             // notes.md from there conflicts with the change, so neither side can be chosen
             // without a person.
             write_text(quill_worktree() / "notes.md", "notes, changed on the branch\n");
             ASSERT_TRUE(tracked::commit_agent_payload(
                 "quill", std::vector<std::string>{"notes.md"}, "changed"));
             ASSERT_TRUE(git_ok(quill_worktree(), {"checkout", "-q", "--detach", "HEAD~1"}));
             ASSERT_TRUE(git_ok(quill_worktree(), {"rm", "-q", "notes.md"}));
             ASSERT_TRUE(
                 git_ok(quill_worktree(), with_test_identity({"commit", "-q", "-m", "delete"})));
         },
         "worktree of quill", CheckOutcome::StillWrong, true},
        // Killed after the branch moved, before the worktree followed: the index and files are
        // still those of the commit before.
        {"BranchMoveCutOff",
         [] {
             // Both hashes are noted around the commit: this one is what the files are put back
             // to, and the later one is where the branch already points.
             const std::string before = git_out(quill_worktree(), {"rev-parse", "HEAD"});
             write_text(quill_worktree() / "notes.md", "notes, moved to\n");
             ASSERT_TRUE(tracked::commit_agent_payload(
                 "quill", std::vector<std::string>{"notes.md"}, "moved"));
             const std::string after = git_out(quill_worktree(), {"rev-parse", "HEAD"});
             // read-tree with these options resets the index and the files but leaves the branch
             // where it is, which is just the gap between the two steps of a move.
             ASSERT_TRUE(git_ok(quill_worktree(), {"read-tree", "-u", "--reset", before}));
             // The record names the branch and both ends of the move, which is what tells a
             // half-finished move from edits that happen to match an old commit.
             write_text(git_out(quill_worktree(), {"rev-parse", "--absolute-git-dir"}) +
                            "/orv-branch-move.json",
                        "{\"branch\": \"a-quill\", \"from\": \"" + before + "\", \"to\": \"" +
                            after + "\", \"decision\": null}");
         },
         "worktree of quill", CheckOutcome::Fixed, false,
         [] {
             EXPECT_EQ(read_text(quill_worktree() / "notes.md"), "notes, moved to\n");
             // Empty output means that branch, index and tracked files agree again; untracked
             // files are left out of the question.
             EXPECT_EQ(git_out(quill_worktree(), {"status", "--porcelain", "--untracked-files=no"}),
                       "");
         }},
        {"StashedDraftAlreadyBack",
         [] {
             // The draft was never added to git, so the stash needs --include-untracked to take
             // it.
             write_text(quill_worktree() / "draft.md", "draft\n");
             ASSERT_TRUE(git_ok(quill_worktree(),
                                with_test_identity({"stash", "push", "-q", "--include-untracked",
                                                    "-m", "orv-sync:a-quill"})));
             // Apply, unlike pop, keeps the stash entry. The draft is then both in the worktree
             // and in the stash, and dropping the entry loses nothing.
             ASSERT_TRUE(git_ok(quill_worktree(), {"stash", "apply", "-q"}));
         },
         "stash of quill", CheckOutcome::Fixed, false},
        {"StashedDraftChangedSince",
         [] {
             write_text(quill_worktree() / "draft.md", "draft\n");
             ASSERT_TRUE(git_ok(quill_worktree(),
                                with_test_identity({"stash", "push", "-q", "--include-untracked",
                                                    "-m", "orv-sync:a-quill"})));
             // The stash and the worktree now hold different texts under one name, so neither can
             // be dropped or overwritten without losing work.
             write_text(quill_worktree() / "draft.md", "another draft\n");
         },
         "stash of quill", CheckOutcome::StillWrong, true},
    };
}

class RepairDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RepairDamageTest, IsMendedOrReported) {
    const DamageCase& c = GetParam();
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    write_text(quill_worktree() / "notes.md", "notes\n");
    // The table relies on this commit: HEAD:notes.md must name a blob, and HEAD~1 in one case must
    // lead back here.
    ASSERT_TRUE(tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "n"));
    // A failed assertion inside the damage would otherwise end just the lambda, and the repair
    // would be judged on a home that was never damaged as intended.
    ASSERT_NO_FATAL_FAILURE(c.damage());

    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_EQ(report->still_broken(), c.broken_after) << all_checks(*report);
    if (!c.check.empty()) {
        const RepairCheck* check = find_check(*report, c.check);
        ASSERT_NE(check, nullptr) << all_checks(*report);
        EXPECT_EQ(check->outcome, c.outcome) << all_checks(*report);
        // Checks both directions at once: a problem that remains must come with advice, and one
        // that is fine or fixed must come with none.
        EXPECT_EQ(check->next_step.empty(), c.outcome != CheckOutcome::StillWrong)
            << all_checks(*report);
    }
    // Runs before the commit below, which would change the very HEAD, index and files that these
    // expectations look at.
    c.expect_after();
    if (!c.broken_after) {
        write_text(quill_worktree() / "next.md", "next\n");
        auto next =
            tracked::commit_agent_payload("quill", std::vector<std::string>{"next.md"}, "next");
        EXPECT_TRUE(next.has_value()) << tracked::debug(next.error());
        // A commit can succeed while older objects are missing, so the repository is also walked
        // for objects that are referred to but absent.
        EXPECT_TRUE(git_ok(seed(), {"fsck", "--connectivity-only", "--no-dangling"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Repair, RepairDamageTest, ::testing::ValuesIn(damage_cases()), CaseName());

}  // namespace
}  // namespace orv::ops
