#include <orv/tracked/bootstrap.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <orv/owlery/home.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/case_name.hpp"
#include "support/dead_run.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/search_path.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

using orv::testing::CaseName;
using orv::testing::dead_run_marker;
using orv::testing::FakeGit;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kGitBridgeKeepsRelativeBackslashesUnderWine;
using orv::testing::leave_dead_run;
using orv::testing::LoggingGit;
using orv::testing::NoGitOnPath;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::StderrCapture;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::with_test_identity;
using orv::testing::write_lock_dated;
using orv::testing::write_text;

constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

TEST(BootstrapTest, FreshHomeGetsTheFixedRootCommitConfigAndHead) {
    TestHome home;
    auto bare = ensure_tracked_repo();
    ASSERT_TRUE(bare.has_value()) << debug(bare.error());
    EXPECT_EQ(*bare, home.home() / "psyches" / "tracked" / "seed");
    EXPECT_EQ(git_out(*bare, {"rev-parse", "--is-bare-repository"}), "true");

    EXPECT_EQ(git_out(*bare, {"rev-list", "--count", "main"}), "1");
    EXPECT_EQ(git_out(*bare, {"log", "-1", "--date=iso-strict",
                              "--format=%T|%an|%ae|%ad|%cn|%ce|%cd|%B", "main"}),
              std::string(kEmptyTree) +
                  "|orv-bootstrap|orv-bootstrap@orv.invalid|1970-01-01T00:00:00+00:00"
                  "|orv-bootstrap|orv-bootstrap@orv.invalid|1970-01-01T00:00:00+00:00"
                  "|init: tracked seed");
    EXPECT_EQ(git_out(*bare, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_out(*bare, {"config", "--local", "--get", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git_out(*bare, {"config", "--local", "--get", "core.autocrlf"}), "false");
    EXPECT_EQ(git_out(*bare, {"config", "--local", "--get", "core.eol"}), "lf");
    // The root commit's tree is stored too: the repository is whole in git's own eyes.
    EXPECT_TRUE(git_ok(*bare, {"fsck", "--strict"}));
}

TEST(BootstrapTest, TwoHomesGetTheSameRootCommit) {
    std::string first;
    {
        TestHome home;
        auto bare = ensure_tracked_repo();
        ASSERT_TRUE(bare.has_value()) << debug(bare.error());
        first = git_out(*bare, {"rev-parse", "main"});
    }
    TestHome other;
    auto bare = ensure_tracked_repo();
    ASSERT_TRUE(bare.has_value()) << debug(bare.error());
    EXPECT_EQ(git_out(*bare, {"rev-parse", "main"}), first);
    EXPECT_EQ(first.size(), 40u);
}

// On a bootstrapped repository with nothing stale, a call runs no git at all.
TEST(BootstrapTest, SecondCallRunsNoGitWhenNothingIsStale) {
    TestHome home;
    auto first = ensure_tracked_repo();
    ASSERT_TRUE(first.has_value()) << debug(first.error());

    LoggingGit git;
    auto second = ensure_tracked_repo();
    ASSERT_TRUE(second.has_value()) << debug(second.error());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(git.commands(), std::vector<std::string>{});
}

// A worktree whose directory was deleted leaves a record that blocks adding it again; the next
// call finds it and prunes it.
TEST(BootstrapTest, StaleWorktreeRecordIsPruned) {
    TestHome home;
    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    ASSERT_TRUE(ensure_agent_worktree("wren").has_value());
    std::filesystem::remove_all(*worktree);

    LoggingGit git;
    auto bare = ensure_tracked_repo();
    ASSERT_TRUE(bare.has_value()) << debug(bare.error());

    // The one run is "-C <repository> worktree prune". The path is the one git was handed, which
    // on Windows under the test bridge is the path's Unix form, so only its words around it count.
    const std::vector<std::string> commands = git.commands();
    ASSERT_EQ(commands.size(), 1u) << ::testing::PrintToString(commands);
    EXPECT_TRUE(commands[0].starts_with("-C ")) << commands[0];
    EXPECT_TRUE(commands[0].ends_with(" worktree prune")) << commands[0];
#ifndef _WIN32
    EXPECT_EQ(commands[0], "-C " + bare->string() + " worktree prune");
#endif
    EXPECT_FALSE(std::filesystem::exists(*bare / "worktrees" / "quill"));
    EXPECT_TRUE(std::filesystem::exists(*bare / "worktrees" / "wren"));
}

TEST(BootstrapTest, EmptyDirectoryWithoutHeadIsBootstrappedInPlace) {
    TestHome home;
    std::filesystem::create_directories(owlery::seed_repo_dir());
    auto bare = ensure_tracked_repo();
    ASSERT_TRUE(bare.has_value()) << debug(bare.error());
    EXPECT_EQ(git_out(*bare, {"rev-list", "--count", "main"}), "1");
}

TEST(BootstrapTest, HomePathThatLooksLikeAnOptionIsStillAPath) {
    if (under_wine()) {
        GTEST_SKIP() << kGitBridgeKeepsRelativeBackslashesUnderWine;
    }
    TestHome home;
    // A relative home, resolved against the current directory: run from the temporary one.
    ScopedEnv odd_home("ORV_HOME", "--template=odd");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(home.root());
    auto bare = ensure_tracked_repo();
    const bool bootstrapped = bare && std::filesystem::exists(*bare / "HEAD");
    std::filesystem::current_path(before);
    ASSERT_TRUE(bare.has_value()) << debug(bare.error());
    EXPECT_TRUE(bootstrapped);
}

TEST(BootstrapTest, MissingGitIsUnavailableAndWarnsAtMostOnce) {
    TestHome home;
    NoGitOnPath no_git;
    StderrCapture stderr_1;
    auto first = ensure_tracked_repo();
    auto second = ensure_tracked_repo();
    const std::string err = stderr_1.text();

    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), TrackedError{GitUnavailable{}});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), TrackedError{GitUnavailable{}});
    const std::string warning =
        "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
        "functional)\n";
    // Another test in this process may have warned already; never twice.
    EXPECT_TRUE(err == warning || err.empty()) << err;

    const auto seed = owlery::seed_repo_dir();
    EXPECT_TRUE(std::filesystem::is_directory(seed));
    EXPECT_TRUE(std::filesystem::is_empty(seed));
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

// A bootstrap cut off right after `init --bare` leaves HEAD without main; every later call must
// not fail on it for good ("not a valid object name: 'main'") but finish the bootstrap.
TEST(BootstrapTest, BootstrapCutOffAfterInitIsFinishedByTheNextCall) {
    TestHome home;
    const auto seed = owlery::seed_repo_dir();
    ASSERT_TRUE(git_ok(home.root(), {"init", "-q", "--bare", seed.string()}));
    std::string reference_root;
    {
        TestHome other;
        auto bare = ensure_tracked_repo();
        ASSERT_TRUE(bare.has_value());
        reference_root = git_out(*bare, {"rev-parse", "main"});
    }

    auto worktree = ensure_agent_worktree("quill");

    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    EXPECT_EQ(git_out(seed, {"rev-parse", "main"}), reference_root);
    EXPECT_EQ(git_out(seed, {"config", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git_out(*worktree, {"rev-parse", "HEAD"}), reference_root);
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether main exists is answered by the ref files, and by git only when they cannot answer;
// only a definite no is Missing.
struct MainRefCase {
    std::string name;
    bool pack = false;           // main only in packed-refs
    bool delete_main = false;    // no main anywhere
    bool packed_is_dir = false;  // packed-refs unreadable (a directory)
    MainRef expected;
};

void PrintTo(const MainRefCase& c, std::ostream* out) {
    *out << c.name;
}

class MainRefTest : public ::testing::TestWithParam<MainRefCase> {};

TEST_P(MainRefTest, MissingOnlyWhenCertain) {
    const MainRefCase& c = GetParam();
    TestHome home;
    auto bare = ensure_tracked_repo();
    ASSERT_TRUE(bare.has_value());
    if (c.pack) {
        ASSERT_TRUE(git_ok(*bare, {"pack-refs", "--all"}));
    }
    if (c.delete_main) {
        fs::remove(*bare / "refs" / "heads" / "main");
        if (c.pack) {
            write_text(*bare / "packed-refs", "# pack-refs with: peeled fully-peeled sorted\n");
        }
    }
    if (c.packed_is_dir) {
        fs::create_directories(*bare / "packed-refs");
    }
    EXPECT_EQ(main_ref(*bare), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bootstrap, MainRefTest,
    ::testing::Values(
        MainRefCase{"LooseRef", false, false, false, MainRef::Present},
        MainRefCase{"PackedRef", true, false, false, MainRef::Present},
        MainRefCase{"NeitherPackedRefsWithoutIt", true, true, false, MainRef::Missing},
        MainRefCase{"NeitherNoPackedRefs", false, true, false, MainRef::Missing},
        MainRefCase{"NeitherPackedRefsUnreadable", false, true, true, MainRef::Unknown}),
    CaseName());

// Once git has packed the refs (its gc does), main is found in packed-refs: no git run per call,
// and a main that has moved on is never set back to the root commit, whatever git would say.
TEST(BootstrapTest, PackedMainCostsNoRunAndIsNeverMovedBack) {
    TestHome home;
    const auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value());
    const fs::path bare = owlery::seed_repo_dir();
    const std::string moved_on = git_out(*worktree, {"rev-parse", "HEAD"});
    write_text(*worktree / "f.txt", "f\n");
    ASSERT_TRUE(git_ok(*worktree, {"add", "f.txt"}));
    ASSERT_TRUE(git_ok(*worktree, with_test_identity({"commit", "-qm", "f"})));
    const std::string tip = git_out(*worktree, {"rev-parse", "HEAD"});
    ASSERT_NE(tip, moved_on);
    ASSERT_TRUE(git_ok(bare, {"update-ref", "refs/heads/main", tip}));
    ASSERT_TRUE(git_ok(bare, {"pack-refs", "--all"}));
    ASSERT_FALSE(fs::exists(bare / "refs" / "heads" / "main"));

    const fs::path runs = home.root() / "git-runs.txt";
    {
        // Every git run fails: a check that asked git would take that for a missing main.
        FakeGit failing(
            {{"",
              {"log-args", runs.string(), "err", "fatal: cannot run just now\n", "exit", "128"}}});
        auto again = ensure_agent_worktree("quill");
        EXPECT_TRUE(again.has_value()) << debug(again.error());
    }
    EXPECT_FALSE(fs::exists(runs)) << read_text(runs);
    EXPECT_EQ(git_out(bare, {"rev-parse", "refs/heads/main"}), tip);
}

// A bootstrap whose process died left its locks: the next call removes those the run can have
// made and finishes the bootstrap. A lock older than the run, one made after it ended, and one a
// live process holds open are somebody else's and stay. (A pack of the refs cut off leaves the
// locks of the refs it was removing: a remote-tracking branch's, the stash's.)
TEST(BootstrapTest, LocksOfABootstrapThatDiedGoAndItIsFinished) {
    TestHome home;
    std::string root;
    {
        auto bare = ensure_tracked_repo();
        ASSERT_TRUE(bare.has_value());
        root = git_out(*bare, {"rev-parse", "main"});
    }
    const fs::path bare = owlery::seed_repo_dir();
    // Cut off between hash-object and update-ref, holding the config's and main's locks.
    fs::remove(bare / "refs" / "heads" / "main");
    leave_dead_run(bare, 2000ms);
    write_lock_dated(bare / "config.lock", bare, 300ms, "[core]\n");
    write_lock_dated(bare / "refs" / "heads" / "main.lock", bare, 900ms);
    write_lock_dated(bare / "refs" / "heads" / "a-old.lock", bare, -10min);
    write_lock_dated(bare / "refs" / "heads" / "a-later.lock", bare, 10min);
    write_lock_dated(bare / "packed-refs.lock", bare, 500ms);
    std::ifstream held_open(bare / "packed-refs.lock");
    const fs::path tracking = bare / "refs" / "remotes" / "origin" / "a-quill.lock";
    fs::create_directories(tracking.parent_path());
    write_lock_dated(tracking, bare, 600ms);
    write_lock_dated(bare / "refs" / "stash.lock", bare, 700ms);

    auto again = ensure_tracked_repo();
    ASSERT_TRUE(again.has_value()) << debug(again.error());
    EXPECT_EQ(git_out(bare, {"rev-parse", "main"}), root);
    EXPECT_FALSE(fs::exists(bare / "config.lock"));
    EXPECT_FALSE(fs::exists(bare / "refs" / "heads" / "main.lock"));
    EXPECT_TRUE(fs::exists(bare / "refs" / "heads" / "a-old.lock"));
    EXPECT_TRUE(fs::exists(bare / "refs" / "heads" / "a-later.lock"));
    EXPECT_TRUE(fs::exists(bare / "packed-refs.lock"));
    EXPECT_FALSE(fs::exists(tracking));
    EXPECT_FALSE(fs::exists(bare / "refs" / "stash.lock"));
    EXPECT_FALSE(fs::exists(dead_run_marker(bare)));
}

// A HEAD git cannot read makes git refuse the whole repository; a HEAD naming git's default
// branch is a bootstrap cut off before its last step. Either is written back by the next call.
TEST(BootstrapTest, HeadThatDoesNotNameMainIsWrittenBack) {
    for (const std::string head : {"garbage\n", "ref: refs/heads/master\n"}) {
        SCOPED_TRACE(head);
        TestHome home;
        ASSERT_TRUE(ensure_tracked_repo().has_value());
        const fs::path bare = owlery::seed_repo_dir();
        write_text(bare / "HEAD", head);
        auto worktree = ensure_agent_worktree("quill");
        ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
        EXPECT_EQ(git_out(bare, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
}

}  // namespace
}  // namespace orv::tracked
