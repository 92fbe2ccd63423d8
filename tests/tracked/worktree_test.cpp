/*
 * Drives ensure_agent_worktree against a temporary home, checking that an id yields agents/<id>
 * checked out on branch a-<id>, and that unusable ids, leftovers and git failures have defined
 * results. The recovery tests share one shape: a first call builds a good state, the test damages
 * it through files or git commands, and a second call must repair it or leave it alone. Helpers
 * that log, replace or hide git are created after whatever setup needs the real one. The last
 * tests put something of the user's at agents/quill and require both ensure_agent_worktree and
 * commit_agent_payload to refuse it unchanged.
 */
#include <orv/tracked/worktree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/bootstrap.hpp>
#include "support/case_name.hpp"
#include "support/dead_run.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/search_path.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::CaseName;
using orv::testing::dead_run_marker;
using orv::testing::FakeGit;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kGitBridgeReadsNoWindowsPathsInFilesUnderWine;
using orv::testing::kNoSymlinksOnWindows;
using orv::testing::kOnWindows;
using orv::testing::leave_dead_run;
using orv::testing::LoggingGit;
using orv::testing::NoGitOnPath;
using orv::testing::pass_to_git;
using orv::testing::read_text;
using orv::testing::StderrCapture;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::with_test_identity;
using orv::testing::write_lock_dated;
using orv::testing::write_text;

TEST(WorktreeTest, IdRule) {
    // Letters, digits, underscore and hyphen pass; a dot, either slash, a space, a control
    // character or a byte outside ASCII does not. The last row gives its length, 5, because a
    // plain literal would end at the NUL and the case would test only "nul".
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"quill", true}, {"Quill_2-x", true}, {"-", true},      {"", false},
        {"a b", false},  {"\xC3\xA9", false}, {"..", false},    {"a/b", false},
        {"a.b", false},  {"a\\b", false},     {"tab\t", false}, {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_id(c.id), c.valid) << c.id;
    }
}

// Names Windows keeps for devices cannot be a directory there; refused on every platform, so a
// home stays usable when it moves.
TEST(WorktreeTest, DeviceNamesAreRefusedOnEveryPlatform) {
    // The mixed spellings show that the match ignores case.
    for (const std::string id : {"con", "NUL", "Aux", "prn", "com1", "COM9", "lpt1", "Lpt9"}) {
        const auto refused = id_refusal(id);
        ASSERT_TRUE(refused.has_value()) << id;
        EXPECT_EQ(refused->message(), "invalid id: " + id + " (a name Windows keeps for a device)");
    }
    // Near misses stay usable: com0 and com10 fall outside com1 to com9, "lpt" lacks its digit,
    // and "nul_" and "auxiliary" merely begin with a device name. The whole id has to match, not a
    // prefix.
    for (const std::string id : {"com0", "com10", "lpt", "console", "nul_", "auxiliary", "quill"}) {
        EXPECT_EQ(id_refusal(id), std::nullopt) << id;
    }
    // An id with a bad character is reported with the id alone; the extra reason is filled in for
    // ids whose characters are fine but which are refused on other grounds.
    EXPECT_EQ(id_refusal("a b"), InvalidId{"a b"});

    TestHome home;
    auto result = ensure_agent_worktree("con");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<InvalidId>(result.error()).reason, "a name Windows keeps for a device");
    // The home does not exist until a call builds it, so its absence shows that the refusal came
    // before any directory was made.
    EXPECT_FALSE(fs::exists(home.home()));
}

// "Quill" beside quill: on Windows the two share one directory, so Quill's commits would land on
// a-quill and a push of a-Quill would carry quill's history. The second is refused, naming both,
// whether the first has its directory or only its branch.
TEST(WorktreeTest, AnIdThatDiffersOnlyInCaseFromAnotherIsRefused) {
    TestHome home;
    auto quill = ensure_agent_worktree("quill");
    ASSERT_TRUE(quill.has_value()) << debug(quill.error());
    // The reason names the agent that already exists, while the error's id is the one asked for,
    // so the message carries both spellings.
    const std::string expected_reason =
        "it differs only in case from the existing agent quill, and Windows cannot keep the two "
        "apart";
    for (const std::string twin : {"Quill", "QUILL"}) {
        auto refused = ensure_agent_worktree(twin);
        ASSERT_FALSE(refused.has_value()) << twin;
        EXPECT_EQ(refused.error(), TrackedError(InvalidId{twin, expected_reason}));
    }
    // The directory gone, the branch left (loose, then packed): still quill's.
    fs::remove_all(*quill);
    // Only the ref a-quill can reveal the clash now, so looking through the agents directory is
    // not enough.
    auto refused = ensure_agent_worktree("qUill");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<InvalidId>(refused.error()).reason, expected_reason);
    // Packing moves the branch from its own file under refs/heads into the packed-refs file. A
    // check that only listed the loose ref files would now take quilL for a new agent.
    ASSERT_TRUE(git_ok(owlery::seed_repo_dir(), {"pack-refs", "--all"}));
    refused = ensure_agent_worktree("quilL");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<InvalidId>(refused.error()).reason, expected_reason);
    // Four refusals later there is still no branch for any of the twins. The list can be compared
    // as one string because for-each-ref sorts by ref name.
    EXPECT_EQ(git_out(owlery::seed_repo_dir(), {"for-each-ref", "--format=%(refname)"}),
              "refs/heads/a-quill\nrefs/heads/main");
    // quill itself is still quill.
    EXPECT_TRUE(ensure_agent_worktree("quill").has_value());
}

TEST(WorktreeTest, InvalidIdCreatesNothingAndRunsNoGit) {
    TestHome home;
    // Has to be in place before the calls: its empty record is the proof that the id is checked
    // ahead of the first git command.
    LoggingGit git;
    for (std::string id : {"", "a b", "\xC3\xA9t\xC3\xA9", "..", "a/b"}) {
        auto result = ensure_agent_worktree(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error(), TrackedError{InvalidId{id}});
    }
    EXPECT_TRUE(git.runs().empty());
    EXPECT_FALSE(fs::exists(home.home()));
}

TEST(WorktreeTest, FirstCallAddsTheWorktreeOnItsBranchFromMain) {
    TestHome home;
    auto wt = ensure_agent_worktree("quill");
    ASSERT_TRUE(wt.has_value()) << debug(wt.error());
    EXPECT_EQ(*wt, home.home() / "psyches" / "tracked" / "agents" / "quill");
    // In a linked worktree .git is a small file pointing at the repository's record; a directory
    // here would mean a separate repository.
    EXPECT_TRUE(fs::is_regular_file(*wt / ".git"));
    EXPECT_EQ(git_out(*wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    // The new branch has no commit of its own yet, so its tip is the seed repository's main.
    EXPECT_EQ(git_out(*wt, {"rev-parse", "HEAD"}),
              git_out(owlery::seed_repo_dir(), {"rev-parse", "main"}));
}

TEST(WorktreeTest, SecondCallAddsNothing) {
    TestHome home;
    auto first = ensure_agent_worktree("quill");
    ASSERT_TRUE(first.has_value()) << debug(first.error());
    // Logging starts after the first call, whose "worktree add" is expected and would otherwise be
    // found below.
    LoggingGit git;
    auto second = ensure_agent_worktree("quill");
    ASSERT_TRUE(second.has_value()) << debug(second.error());
    EXPECT_EQ(*second, *first);
    // Other git commands may run to inspect the worktree; just the add is ruled out.
    for (const auto& run : git.runs()) {
        EXPECT_EQ(run.find("worktree add"), std::string::npos) << run;
    }
}

TEST(WorktreeTest, DeletedDirectoryChecksTheExistingBranchOutAgain) {
    TestHome home;
    auto wt = ensure_agent_worktree("quill");
    ASSERT_TRUE(wt.has_value()) << debug(wt.error());
    // This commit puts a-quill ahead of main. Without it, a branch wrongly cut afresh from main
    // would have the same tip as the old one and the checks below could not tell them apart.
    write_text(*wt / "kept.md", "kept\n");
    ASSERT_TRUE(git_ok(*wt, {"add", "kept.md"}));
    ASSERT_TRUE(
        git_ok(*wt, {"-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-m", "kept"}));
    const std::string tip = git_out(*wt, {"rev-parse", "HEAD"});
    // Takes away the checkout alone: the branch, its commit and git's record of the worktree are
    // still in the seed repository.
    fs::remove_all(*wt);

    auto again = ensure_agent_worktree("quill");
    ASSERT_TRUE(again.has_value()) << debug(again.error());
    EXPECT_EQ(git_out(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    EXPECT_EQ(git_out(*again, {"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(read_text(*again / "kept.md"), "kept\n");
}

// An agent's directory emptied, or deleted and made again empty (a person cleaning up, a sync
// tool): its record still names it, and git refuses both adds until a prune drops the record.
// The branch is checked out in it again.
TEST(WorktreeTest, EmptiedDirectoryChecksTheBranchOutAgain) {
    for (const bool made_again : {false, true}) {
        SCOPED_TRACE(made_again ? "deleted and made again" : "emptied");
        TestHome home;
        auto wt = ensure_agent_worktree("quill");
        ASSERT_TRUE(wt.has_value()) << debug(wt.error());
        write_text(*wt / "kept.md", "kept\n");
        ASSERT_TRUE(git_ok(*wt, {"add", "kept.md"}));
        ASSERT_TRUE(git_ok(*wt, with_test_identity({"commit", "-qm", "kept"})));
        if (made_again) {
            fs::remove_all(*wt);
            fs::create_directories(*wt);
        } else {
            // The .git file goes with the rest, so in both variants the directory exists but no
            // longer points to its record.
            for (const auto& entry : fs::directory_iterator(*wt)) {
                fs::remove_all(entry.path());
            }
        }

        auto again = ensure_agent_worktree("quill");
        ASSERT_TRUE(again.has_value()) << debug(again.error());
        EXPECT_EQ(git_out(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
        EXPECT_EQ(read_text(*again / "kept.md"), "kept\n");
    }
}

// An add cut off with its process leaves git's "initializing" mark, maybe half-written link
// files and no index: the next call finishes it, and the worktree holds its branch again.
TEST(WorktreeTest, AddCutOffHalfWayIsFinished) {
    if (under_wine()) {
        GTEST_SKIP() << kGitBridgeReadsNoWindowsPathsInFilesUnderWine;
    }
    TestHome home;
    auto wt = ensure_agent_worktree("quill");
    ASSERT_TRUE(wt.has_value()) << debug(wt.error());
    write_text(*wt / "kept.md", "kept\n");
    ASSERT_TRUE(git_ok(*wt, {"add", "kept.md"}));
    ASSERT_TRUE(git_ok(*wt, with_test_identity({"commit", "-qm", "kept"})));
    // Git's own record of the worktree, kept inside the repository and apart from the checkout.
    // The damage below touches both sides.
    const fs::path admin = owlery::seed_repo_dir() / "worktrees" / "quill";
    // Git leaves a locked worktree out of a prune, so pruning alone would not clear this record
    // while the mark stands.
    write_text(admin / "locked", "initializing\n");
    // With this file empty and the .git link below cut short, neither side leads to the other, and
    // git commands run inside the worktree cannot find the repository.
    write_text(admin / "commondir", "");
    // A bare object id instead of a reference to a branch: the repair has to attach HEAD to
    // a-quill again, not merely refill the files.
    write_text(admin / "HEAD", "0000000000000000000000000000000000000000\n");
    write_text(*wt / ".git", "gitdir: ");
    fs::remove(admin / "index");
    // Its text now exists only in the commit, so reading it back proves a real checkout from the
    // branch.
    fs::remove(*wt / "kept.md");

    auto again = ensure_agent_worktree("quill");
    ASSERT_TRUE(again.has_value()) << debug(again.error());
    EXPECT_FALSE(fs::exists(admin / "locked"));
    EXPECT_EQ(git_out(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    EXPECT_EQ(read_text(*again / "kept.md"), "kept\n");
    // An empty status means the index was rebuilt as well; with the files restored but no index,
    // git would report them as changes.
    EXPECT_EQ(git_out(*again, {"status", "--porcelain"}), "");
}

// After a run in the worktree died with its process, only the locks it can have made go: made
// while it could run, and held open by nobody. A person's lock made before or after it, or held
// open, stays.
TEST(WorktreeTest, DeadRunRemovesOnlyTheLocksItCanHaveMade) {
    using namespace std::chrono_literals;
    TestHome home;
    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    const fs::path bare = owlery::seed_repo_dir();
    const fs::path admin = bare / "worktrees" / "quill";
    // The run is given 500ms. Offsets of 100ms and 300ms fall inside that span, so those locks go;
    // -5min and 5min fall before and after it, so those stay.
    leave_dead_run(admin, 500ms);
    write_lock_dated(admin / "index.lock", admin, 100ms);
    // Lies in the shared repository and not in the worktree's own record: the cleanup has to cover
    // both places a run can lock.
    write_lock_dated(bare / "refs" / "heads" / "a-quill.lock", admin, 300ms);
    write_lock_dated(bare / "config.lock", admin, -5min);
    write_lock_dated(bare / "packed-refs.lock", admin, 5min);
    // At 200ms its date alone would condemn it. The open stream below is what saves it.
    write_lock_dated(bare / "refs" / "stash.lock", admin, 200ms);
    // Must stay in scope until the second call has returned; closed earlier, the lock would count
    // as held by nobody.
    std::ifstream held_open(bare / "refs" / "stash.lock");

    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    EXPECT_FALSE(fs::exists(admin / "index.lock"));
    EXPECT_FALSE(fs::exists(bare / "refs" / "heads" / "a-quill.lock"));
    EXPECT_TRUE(fs::exists(bare / "config.lock"));
    EXPECT_TRUE(fs::exists(bare / "packed-refs.lock"));
    EXPECT_TRUE(fs::exists(bare / "refs" / "stash.lock"));
    // The marker goes too, so a later call does not judge newer locks by this run.
    EXPECT_FALSE(fs::exists(dead_run_marker(admin)));
}

// Sets the lock's modification time to `age` ago.
void age_file(const fs::path& file, std::chrono::seconds age) {
    // A negative age gives a time ahead of now. The file clock is used because last_write_time
    // takes its time points, and its epoch need not be the system clock's.
    const auto when = fs::file_time_type::clock::now() - age;
    fs::last_write_time(file, when);
}

// One lock file and its expected fate: size is in bytes, age is how long ago it was last written,
// and removed says whether the call should delete it.
struct StaleLockCase {
    std::string name;
    std::size_t size;
    std::chrono::seconds age;
    bool removed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failure would print the case as raw bytes.
void PrintTo(const StaleLockCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleIndexLockTest : public ::testing::TestWithParam<StaleLockCase> {};

TEST_P(StaleIndexLockTest, RemovedOnlyWhenEmptyAndAMinuteOld) {
    const StaleLockCase& c = GetParam();
    TestHome home;
    auto wt = ensure_agent_worktree("quill");
    ASSERT_TRUE(wt.has_value()) << debug(wt.error());
    const fs::path lock = owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock";
    write_text(lock, std::string(c.size, 'x'));
    // Dated as late as possible, because the age keeps growing until the call looks at it. Slow
    // work added after this line could push the 60-second case over the limit.
    age_file(lock, c.age);

    // Capturing begins after the setup call, so the text compared below comes from the second call
    // alone.
    StderrCapture stderr_1;
    auto again = ensure_agent_worktree("quill");
    const std::string err = stderr_1.text();
    ASSERT_TRUE(again.has_value()) << debug(again.error());
    EXPECT_EQ(!fs::exists(lock), c.removed);
    const std::string line = "tracked: removed stale index.lock at " + owlery::git_path_text(lock) +
                             " (>60s old, 0 bytes)\n";
    // A lock that is kept is kept silently, and the call succeeds all the same.
    EXPECT_EQ(err, c.removed ? line : "");
}

// The limit is strict and both conditions must hold: 0 bytes at 61s goes, 0 bytes at 60s stays,
// and a single byte protects a lock even after 100000s, more than a day.
INSTANTIATE_TEST_SUITE_P(
    Worktree, StaleIndexLockTest,
    ::testing::Values(StaleLockCase{"EmptyAnd61sOld", 0, std::chrono::seconds(61), true},
                      StaleLockCase{"EmptyAnd60sOld", 0, std::chrono::seconds(60), false},
                      StaleLockCase{"OneByteAndOld", 1, std::chrono::seconds(100000), false}),
    CaseName());

// A lock dated in the future (the clock was set back since a git left it) would never be old
// enough: it is dated now when first seen, and is stale a minute later like any other.
TEST(WorktreeTest, LockDatedInTheFutureAgesFromWhenItIsFirstSeen) {
    TestHome home;
    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    const fs::path lock = owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock";
    write_text(lock, "");
    // Minus 3600 seconds of age, which is one hour ahead of the clock.
    age_file(lock, std::chrono::seconds(-3600));
    {
        StderrCapture captured;
        ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
        EXPECT_EQ(captured.text(), "tracked: " + owlery::git_path_text(lock) +
                                       " was dated in the future; its age counts from now\n");
    }
    ASSERT_TRUE(fs::exists(lock));
    // The first call changed the date and nothing else: the lock survives and now counts as just
    // made.
    EXPECT_LE(fs::last_write_time(lock), fs::file_time_type::clock::now());
    // Stands in for waiting out the minute.
    age_file(lock, std::chrono::seconds(61));
    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    EXPECT_FALSE(fs::exists(lock));
}

TEST(WorktreeTest, MissingGitIsUnavailable) {
    TestHome home;
    NoGitOnPath no_git;
    // The text is read and dropped: this test fixes the error value, not what is printed.
    StderrCapture stderr_2;
    auto wt = ensure_agent_worktree("quill");
    stderr_2.text();
    ASSERT_FALSE(wt.has_value());
    EXPECT_EQ(wt.error(), TrackedError{GitUnavailable{}});
}

TEST(WorktreeTest, OtherRefusalIsWorktreeFailedWithGitsText) {
    TestHome home;
    // The repository is set up with the real git first, so that the scripted failure can only
    // strike the worktree add.
    ASSERT_TRUE(ensure_tracked_repo().has_value());
    FakeGit git(
        {{"worktree add", {"err", "fatal: disk on fire\n", "exit", "128"}}, {"", pass_to_git()}});
    auto wt = ensure_agent_worktree("quill");
    ASSERT_FALSE(wt.has_value());
    // Git's text is passed on unaltered, trailing newline included; the exit code 128 is not part
    // of it.
    EXPECT_EQ(wt.error(), TrackedError{WorktreeFailed{"fatal: disk on fire\n"}});
}

TEST(WorktreeTest, AddThatHangsTimesOut) {
    TestHome home;
    ASSERT_TRUE(ensure_tracked_repo().has_value());
    FakeGit git({{"worktree add", {"sleep", "10000"}}, {"", pass_to_git()}});
    auto wt = ensure_agent_worktree("quill");
    ASSERT_FALSE(wt.has_value());
    // A hang is GitFailed and not WorktreeFailed, so a caller can tell it from an add that git
    // itself turned down.
    EXPECT_EQ(wt.error(), TrackedError{GitFailed{"worktree add timed out"}});
}

}  // namespace
}  // namespace orv::tracked

#include <orv/tracked/payload.hpp>

namespace orv::tracked {
namespace {

// ---- a path that is not the library's worktree ------------------------------------------------

// Whatever stands at agents/<id> in place of the library's worktree (a link to the user's folder
// or repository, a repository of the user's own, a worktree of another repository) is left as it
// is, and neither an ensure nor a payload commit uses it.
class ForeignWorktreeTest : public ::testing::Test {
  protected:
    // With the repository ready beforehand, a later failure is due to what stands at agents/quill.
    // The agents directory must exist because the tests create or move things directly into it. A
    // fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(ensure_tracked_repo().has_value());
        fs::create_directories(agents_);
    }

    // A repository of the user's with one commit and a file beside it.
    fs::path user_repository(const std::string& name) {
        const fs::path repo = home_.root() / name;
        fs::create_directories(repo);
        write_text(repo / "mine.txt", "the user's\n");
        // These are EXPECT checks because the function returns a value, and GoogleTest's ASSERT
        // macros work only in functions returning void.
        EXPECT_TRUE(git_ok(repo, {"init", "-q", "-b", "main"}));
        EXPECT_TRUE(git_ok(
            repo, with_test_identity({"commit", "-q", "--allow-empty", "-m", "user's own"})));
        return repo;
    }

    // Call once the foreign thing is at agents/quill; `what` is the part of the message that tells
    // the kinds apart. A failed ASSERT leaves only this helper, so the caller's own checks still
    // run afterwards.
    void expect_refused(const std::string& what) {
        // Gives the commit below a real file to take, so its refusal cannot be blamed on a missing
        // one. Through a link this lands in the user's folder, beside mine.txt.
        write_text(quill_ / "notes.md", "agent\n");
        // The second round shows that a refusal changes nothing that would let the next call
        // through.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto ensured = ensure_agent_worktree("quill");
            ASSERT_FALSE(ensured.has_value());
            const auto* failed = std::get_if<WorktreeFailed>(&ensured.error());
            ASSERT_NE(failed, nullptr) << debug(ensured.error());
            EXPECT_NE(failed->text.find(what), std::string::npos) << failed->text;
            EXPECT_NE(failed->text.find("not a worktree of the tracked repository"),
                      std::string::npos);
        }
        auto committed =
            commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "payload");
        EXPECT_FALSE(committed.has_value());
        // Nothing may be set aside under a .salvage- name either: that would move the user's link
        // or repository.
        for (const auto& entry : fs::directory_iterator(agents_)) {
            EXPECT_EQ(entry.path().filename().string().find(".salvage-"), std::string::npos);
        }
    }

    // Declared first because members are initialized in this order and both paths below are built
    // from it.
    TestHome home_;
    fs::path agents_ = home_.home() / "psyches" / "tracked" / "agents";
    fs::path quill_ = agents_ / "quill";
};

TEST_F(ForeignWorktreeTest, LinkToTheUsersFolderKeepsItsFiles) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    const fs::path folder = home_.root() / "users-folder";
    fs::create_directories(folder);
    write_text(folder / "mine.txt", "the user's\n");
    fs::create_directory_symlink(folder, quill_);

    expect_refused("is a symbolic link");

    EXPECT_EQ(read_text(folder / "mine.txt"), "the user's\n");
    // The link must still be a link, not replaced by a real directory.
    EXPECT_TRUE(fs::is_symlink(quill_));
    // An add that followed the link would have left its .git file here.
    EXPECT_FALSE(fs::exists(folder / ".git"));
}

TEST_F(ForeignWorktreeTest, LinkToTheUsersRepositoryGetsNoCommit) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    const fs::path repo = user_repository("users-repo");
    const std::string head = git_out(repo, {"rev-parse", "HEAD"});
    fs::create_directory_symlink(repo, quill_);

    expect_refused("is a symbolic link");

    EXPECT_EQ(git_out(repo, {"rev-parse", "HEAD"}), head);
    // The branch is checked besides the commit: switching to another branch at the same commit
    // would leave the id equal.
    EXPECT_EQ(git_out(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(ForeignWorktreeTest, RepositoryOfItsOwnGetsNoCommit) {
    fs::create_directories(agents_);
    const fs::path repo = user_repository("users-repo");
    // The repository itself now stands at agents/quill, with no link to give it away; its .git
    // directory has to be noticed.
    fs::rename(repo, quill_);
    const std::string head = git_out(quill_, {"rev-parse", "HEAD"});

    expect_refused("holds a .git of its own");

    EXPECT_EQ(git_out(quill_, {"rev-parse", "HEAD"}), head);
}

TEST_F(ForeignWorktreeTest, WorktreeOfAnotherRepositoryGetsNoCommit) {
    const fs::path repo = user_repository("users-repo");
    // Git creates agents/quill here with a .git file, the same form the library's own worktrees
    // have. Being a file is therefore no proof of ownership; what counts is the repository it
    // points to.
    ASSERT_TRUE(git_ok(
        repo, {"worktree", "add", "-q", "-b", "side", platform::path_to_utf8_lossy(quill_)}));
    // A stray commit made in that worktree would move this branch, so its tip is what gets
    // compared.
    const std::string head = git_out(repo, {"rev-parse", "side"});

    expect_refused("holds a .git of its own");

    EXPECT_EQ(git_out(repo, {"rev-parse", "side"}), head);
}

}  // namespace
}  // namespace orv::tracked
