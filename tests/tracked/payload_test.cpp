#include <orv/tracked/payload.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <orv/git/stamp.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::FakeGit;
using orv::testing::FakeRules;
using orv::testing::fixture_git;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kOnWindows;
using orv::testing::LoggingGit;
using orv::testing::on_argument;
using orv::testing::pass_to_git;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::StderrCapture;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_text;

// A private home with agent quill's worktree, a fixed machine name, and the process working in a
// directory outside any repository (the stamp describes the current directory).
class PayloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(outside_);
        fs::current_path(outside_);
        auto wt = ensure_agent_worktree("quill");
        ASSERT_TRUE(wt.has_value()) << debug(wt.error());
        worktree_ = *wt;
    }
    void TearDown() override { fs::current_path(cwd_); }

    std::string commit_count() const { return git_out(worktree_, {"rev-list", "--count", "HEAD"}); }

    fs::path cwd_ = fs::current_path();
    TestHome home_;
    ScopedEnv machine_{"COMPUTERNAME", "HOST1"};
    fs::path outside_ = home_.root() / "work" / "myproject";
    fs::path worktree_;
};

TEST_F(PayloadTest, CommitCarriesMessageStampAndIdentity) {
    write_text(worktree_ / "test.md", "phase 35 test\n");
    StderrCapture stderr_1;
    auto committed =
        commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "phase 35 test");
    stderr_1.text();
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());

    EXPECT_EQ(git_out(worktree_, {"log", "-1", "--format=%B", "a-quill"}),
              "phase 35 test\n\nMachine: HOST1\nProject: myproject");
    EXPECT_EQ(git_out(worktree_, {"log", "-1", "--format=%an|%ae|%cn|%ce"}),
              "orv-bootstrap|orv-bootstrap@orv.invalid|orv-bootstrap|orv-bootstrap@orv.invalid");
    EXPECT_EQ(git_out(worktree_, {"show", "HEAD:test.md"}), "phase 35 test");
    EXPECT_EQ(commit_count(), "2");

    write_text(worktree_ / "test.md", "phase 35 test v2\n");
    ASSERT_TRUE(
        commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "v2").has_value());
    EXPECT_EQ(commit_count(), "3");
}

// The message goes to git on its standard input: what a shell or cmd.exe would act on, line
// breaks, and a length no Windows command line holds arrive as written.
TEST_F(PayloadTest, MessageArrivesAsWrittenWhateverItHolds) {
    const std::string long_line(40000, 'x');
    const std::vector<std::string> messages = {
        "100% & done ^ | <notes> \"quoted\" %PATH% $HOME `date`",
        "first line\n\nsecond paragraph\nthird line",
        long_line,
    };
    int round = 0;
    for (const std::string& message : messages) {
        write_text(worktree_ / "test.md", "round " + std::to_string(++round) + "\n");
        StderrCapture quiet;
        auto committed =
            commit_agent_payload("quill", std::vector<std::string>{"test.md"}, message);
        quiet.text();
        ASSERT_TRUE(committed.has_value()) << debug(committed.error());
        const std::string body = fixture_git(worktree_, {"log", "-1", "--format=%B"}).out;
        EXPECT_TRUE(body.starts_with(message + "\n\nMachine: HOST1\n")) << body.substr(0, 200);
    }
}

TEST_F(PayloadTest, StampDescribesTheRepositoryTheProcessWorksIn) {
    ASSERT_TRUE(git_ok(outside_, {"init", "-q", "-b", "main"}));
    ASSERT_TRUE(git_ok(outside_, {"-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit",
                                  "-q", "--allow-empty", "-m", "project subject"}));
    const std::string sha = git_out(outside_, {"rev-parse", "HEAD"});
    write_text(worktree_ / "a.md", "a\n");
    ASSERT_TRUE(commit_agent_payload("quill", std::vector<std::string>{"a.md"}, "msg").has_value());
    EXPECT_EQ(git_out(worktree_, {"log", "-1", "--format=%B"}),
              "msg\n\nMachine: HOST1\nProject: myproject\nBranch: main\nHead-SHA: " + sha +
                  "\nHead-Subject: project subject");
}

// The stamp's facts are kept between commits and checked with stat() of the files git changes
// when HEAD or its branch moves. Between two payload commits the project gets a commit, an amend,
// a checkout of another branch, a detached HEAD, packed refs and a reset: each stamp is byte for
// byte what git says afresh. The files git wrote in each step are then set back in time (files
// changed in the last seconds are never trusted, and the facts would not be kept at all), so
// that the kept facts are in play at every commit; the first one after the aging asks no git.
TEST_F(PayloadTest, StampFollowsEveryMoveOfTheProjectsHead) {
    const fs::path project = outside_;
    ASSERT_TRUE(git_ok(project, {"init", "-q", "-b", "main"}));
    const auto in_project = [&](std::vector<std::string> args) {
        ASSERT_TRUE(git_ok(project, with_test_identity(std::move(args))));
    };
    ASSERT_NO_FATAL_FAILURE(in_project({"commit", "-q", "--allow-empty", "-m", "first"}));
    ASSERT_NO_FATAL_FAILURE(in_project({"commit", "-q", "--allow-empty", "-m", "second"}));
    int agings = 0;
    const auto age_what_changed = [&] {
        const auto now = fs::file_time_type::clock::now();
        const auto aged = now - std::chrono::hours(1) + std::chrono::seconds(++agings);
        for (const auto& entry : fs::recursive_directory_iterator(project / ".git")) {
            if (entry.is_regular_file() &&
                entry.last_write_time() > now - std::chrono::minutes(1)) {
                fs::last_write_time(entry.path(), aged);
            }
        }
    };
    int round = 0;
    std::string message;
    const auto commit_payload = [&] {
        message = "payload " + std::to_string(++round);
        write_text(worktree_ / "test.md", message + "\n");
        ASSERT_TRUE(commit_agent_payload("quill", std::vector<std::string>{"test.md"}, message));
    };
    const auto expect_a_fresh_stamp = [&] {
        EXPECT_EQ(git_out(worktree_, {"log", "-1", "--format=%B"}),
                  message + "\n\n" + git::format_stamp(git::learn_stamp_facts(project).stamp));
    };
    age_what_changed();
    ASSERT_NO_FATAL_FAILURE(commit_payload());
    expect_a_fresh_stamp();
    {
        LoggingGit git;
        ASSERT_NO_FATAL_FAILURE(commit_payload());
        const std::vector<std::string> runs = git.commands();
        EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                                [](const std::string& run) {
                                    return run.find("--show-toplevel") != std::string::npos ||
                                           run.find("--no-show-signature") != std::string::npos;
                                }),
                  0)
            << ::testing::PrintToString(runs);
    }
    expect_a_fresh_stamp();
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> steps;
    } changes[] = {
        {"a commit", {{"commit", "-q", "--allow-empty", "-m", "third"}}},
        {"an amend", {{"commit", "-q", "--amend", "--allow-empty", "-m", "third, amended"}}},
        {"a checkout of another branch", {{"checkout", "-q", "-b", "other", "HEAD~1"}}},
        {"a detached HEAD", {{"checkout", "-q", "--detach", "main"}}},
        {"back on main, refs packed", {{"checkout", "-q", "main"}, {"pack-refs", "--all"}}},
        // The branch lives in packed-refs alone now; the reset writes its ref file again.
        {"a reset", {{"reset", "-q", "--soft", "HEAD~2"}}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        for (const auto& step : change.steps) {
            ASSERT_NO_FATAL_FAILURE(in_project(step));
        }
        age_what_changed();
        ASSERT_NO_FATAL_FAILURE(commit_payload());
        expect_a_fresh_stamp();
    }
}

TEST_F(PayloadTest, FailuresCommitNothing) {
    write_text(worktree_ / "test.md", "x\n");
    ASSERT_TRUE(
        commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "first").has_value());
    const struct {
        std::string name;
        std::vector<std::string> paths;
    } cases[] = {
        {"nothing changed", {"test.md"}},
        {"missing path", {"missing.md"}},
        {"path outside the worktree", {"../../outside.md"}},
        {"no paths and nothing staged", {}},
    };
    write_text(worktree_ / ".." / ".." / "outside.md", "o\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = commit_agent_payload("quill", c.paths, "again");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<GitFailed>(result.error())) << debug(result.error());
        EXPECT_EQ(commit_count(), "2");
    }
}

TEST_F(PayloadTest, PathThatLooksLikeAnOptionIsStagedAsAFile) {
    // Read as an option, "-n" would be a dry run that stages nothing.
    write_text(worktree_ / "-n", "dash\n");
    auto committed = commit_agent_payload("quill", std::vector<std::string>{"-n"}, "dash");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    EXPECT_EQ(git_out(worktree_, {"ls-tree", "--name-only", "HEAD"}), "-n");
}

// A payload path is a file name, not a pattern: only the file it names is staged, and a pattern
// that names no file is the error a missing file is.
TEST_F(PayloadTest, PathsAreFileNamesNeverPatterns) {
    // A Windows file name cannot hold '*', so there "*.md" can only be tried as a pattern, which
    // must match nothing.
    std::vector<std::string> names = {"notes[1].md", "notes1.md", "other.md"};
    std::vector<std::string> patterns = {"*.txt", ":/", ":(glob)**", "notes?.md"};
    (kOnWindows ? patterns : names).push_back("*.md");
    for (const std::string& name : names) {
        write_text(worktree_ / name, name + "\n");
    }
    ASSERT_TRUE(
        commit_agent_payload("quill", std::vector<std::string>{"notes[1].md"}, "one").has_value());
    EXPECT_EQ(git_out(worktree_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}),
              "notes[1].md");
    if (!kOnWindows) {
        ASSERT_TRUE(
            commit_agent_payload("quill", std::vector<std::string>{"*.md"}, "star").has_value());
        EXPECT_EQ(git_out(worktree_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}),
                  "*.md");
    }

    for (const std::string& pattern : patterns) {
        SCOPED_TRACE(pattern);
        auto result = commit_agent_payload("quill", std::vector<std::string>{pattern}, "pattern");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<GitFailed>(result.error())) << debug(result.error());
    }
    EXPECT_EQ(git_out(worktree_, {"status", "--porcelain"}), "?? notes1.md\n?? other.md");
}

TEST_F(PayloadTest, InvalidIdRunsNoGit) {
    LoggingGit git;
    auto result = commit_agent_payload("a b", std::vector<std::string>{"x"}, "m");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TrackedError{InvalidId{"a b"}});
    EXPECT_TRUE(git.runs().empty());
}

TEST_F(PayloadTest, FailedCommitDoesNotSync) {
    const fs::path remote = home_.root() / "remote.git";
    ASSERT_TRUE(git_ok(home_.root(), {"init", "-q", "--bare", remote.string()}));
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());

    LoggingGit git;
    auto result = commit_agent_payload("quill", std::vector<std::string>{}, "nothing staged");
    ASSERT_FALSE(result.has_value());
    for (const auto& run : git.runs()) {
        EXPECT_EQ(run.find(" push "), std::string::npos) << run;
        EXPECT_EQ(run.find(" fetch "), std::string::npos) << run;
    }
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

// git ended at its limit while it holds the worktree's index lock leaves index.lock behind; left
// there, it would refuse every later commit of the agent for good.
TEST_F(PayloadTest, IndexLockLeftByAGitEndedAtItsLimitIsRemoved) {
    const auto admin = worktree_admin_dir(worktree_);
    ASSERT_TRUE(admin.has_value());
    const fs::path lock = *admin / "index.lock";
    write_text(worktree_ / "test.md", "x\n");
    {
        // git takes the lock, writes the new index into it, and is then too slow.
        FakeGit slow(
            {on_argument("add", {"write", lock.string(), "half an index", "sleep", "10000"}),
             {"", pass_to_git()}});
        StderrCapture stderr_1;
        auto result = commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "slow");
        const std::string err = stderr_1.text();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), TrackedError{GitFailed{"git timed out"}});
        EXPECT_NE(err.find("tracked: removed index.lock left by a git run ended at its time limit"),
                  std::string::npos)
            << err;
    }
    EXPECT_FALSE(fs::exists(lock));
    auto next = commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "next");
    EXPECT_TRUE(next.has_value()) << debug(next.error());
}

// A lock that was there before the library's git started belongs to somebody else's git.
TEST_F(PayloadTest, IndexLockOfAnotherGitIsLeftAlone) {
    const auto admin = worktree_admin_dir(worktree_);
    ASSERT_TRUE(admin.has_value());
    const fs::path lock = *admin / "index.lock";
    write_text(lock, "another git's index");
    write_text(worktree_ / "test.md", "x\n");
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "our git ended at its limit" : "our git refused");
        std::optional<FakeGit> git;
        if (slow) {
            git.emplace(FakeRules{on_argument("add", {"sleep", "10000"}), {"", pass_to_git()}});
        }
        auto result = commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "m");
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(read_text(lock), "another git's index");
    }
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

// Several paths go to git at once; when one of them names nothing, the error and what stays
// staged are those of staging the paths one by one: the paths before it staged, none after.
TEST_F(PayloadTest, OneMissingPathFailsAsOneByOneStagingWould) {
    write_text(worktree_ / "a.md", "a\n");
    write_text(worktree_ / "b.md", "b\n");
    auto result = commit_agent_payload(
        "quill", std::vector<std::string>{"a.md", "missing.md", "b.md"}, "three");
    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<GitFailed>(&result.error());
    ASSERT_NE(failed, nullptr) << debug(result.error());
    EXPECT_EQ(failed->text, "fatal: pathspec 'missing.md' did not match any files\n");
    EXPECT_EQ(git_out(worktree_, {"diff", "--cached", "--name-only"}), "a.md");
    EXPECT_EQ(commit_count(), "1");

    auto all = commit_agent_payload("quill", std::vector<std::string>{"a.md", "b.md"}, "two");
    ASSERT_TRUE(all.has_value()) << debug(all.error());
    EXPECT_EQ(git_out(worktree_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}),
              "a.md\nb.md");
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

std::string staged_names(const fs::path& worktree) {
    return git_out(worktree, {"diff", "--cached", "--name-only"});
}

// git stages the paths it can and fails on a path it ignores; the index must still hold what
// staging one path at a time leaves: the paths before the ignored one, none after it.
TEST_F(PayloadTest, IgnoredPathLeavesOnlyThePathsBeforeItStaged) {
    write_text(worktree_ / ".gitignore", "ign\n");
    for (const char* name : {"a", "ign", "c"}) {
        write_text(worktree_ / name, std::string(name) + "\n");
    }
    // Left by a staging killed half-way: replaced, and gone afterwards.
    const fs::path saved = *worktree_admin_dir(worktree_) / "orv-index-before-add";
    write_text(saved, "stale");

    auto result = commit_agent_payload("quill", std::vector<std::string>{"a", "ign", "c"}, "m");

    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<GitFailed>(&result.error());
    ASSERT_NE(failed, nullptr) << debug(result.error());
    EXPECT_TRUE(failed->text.starts_with(
        "The following paths are ignored by one of your .gitignore files:\nign\n"))
        << failed->text;
    EXPECT_EQ(staged_names(worktree_), "a");
    EXPECT_EQ(commit_count(), "1");
    EXPECT_FALSE(fs::exists(saved));
}

// A batch ended at its limit after git wrote the index is put back too, and the paths are then
// staged one by one (each with a limit of its own), as on any other failure.
TEST_F(PayloadTest, BatchEndedAtItsLimitFallsBackToOneByOne) {
    write_text(worktree_ / ".gitignore", "ign\n");
    write_text(worktree_ / "ign", "i\n");
    write_text(worktree_ / "c", "c\n");
    // The batch stages what it can, then hangs.
    FakeGit slow(
        {on_argument("--pathspec-from-file=-", {"git", "sleep", "10000"}), {"", pass_to_git()}});

    auto result = commit_agent_payload("quill", std::vector<std::string>{"ign", "c"}, "m");

    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<GitFailed>(&result.error());
    ASSERT_NE(failed, nullptr) << debug(result.error());
    EXPECT_NE(failed->text.find("ignored"), std::string::npos) << failed->text;
    EXPECT_EQ(staged_names(worktree_), "");
    EXPECT_EQ(commit_count(), "1");
}

// Payloads that one shared limit could not stage in time: each path has the time it would have
// alone.
TEST_F(PayloadTest, LargeAndManyFilesAreStaged) {
    std::mt19937_64 random(22);
    std::vector<std::string> large;
    for (int i = 0; i < 8; ++i) {
        std::string bytes(5 << 19, '\0');  // 2.5 MB that do not compress
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        large.push_back("large-" + std::to_string(i) + ".bin");
        write_text(worktree_ / large.back(), bytes);
    }
    auto committed = commit_agent_payload("quill", large, "large");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    EXPECT_EQ(git_out(worktree_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}),
              git_out(worktree_, {"ls-files", "large-*"}));

    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) {
        many.push_back("note-" + std::to_string(i) + ".md");
        write_text(worktree_ / many.back(), many.back() + "\n");
    }
    committed = commit_agent_payload("quill", many, "many");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    EXPECT_EQ(git_out(worktree_, {"rev-list", "--count", "HEAD"}), "3");
    EXPECT_EQ(git_out(worktree_, {"status", "--porcelain"}), "");
}

// One path is one git add, as it always was; several share one.
TEST_F(PayloadTest, OneGitAddForOnePathAndOneForSeveral) {
    for (const char* name : {"a.md", "b.md", "c.md"}) {
        write_text(worktree_ / name, std::string(name) + "\n");
    }
    const auto adds = [](const LoggingGit& git) {
        int count = 0;
        for (const std::string& run : git.commands()) {
            count += run.find(" add ") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    {
        LoggingGit git;
        ASSERT_TRUE(commit_agent_payload("quill", std::vector<std::string>{"a.md"}, "one"));
        EXPECT_EQ(adds(git), 1) << ::testing::PrintToString(git.commands());
    }
    LoggingGit git;
    ASSERT_TRUE(commit_agent_payload("quill", std::vector<std::string>{"b.md", "c.md"}, "two"));
    EXPECT_EQ(adds(git), 1) << ::testing::PrintToString(git.commands());
}

// The stamp is taken only for a commit that is made: a staging that fails leaves the
// once-per-process stamp warning unwritten, for the commit that follows. (A process of its own:
// the death-test child is started anew, where the warning has not been written yet.)
TEST_F(PayloadTest, FailedStagingTakesNoStamp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_text(worktree_ / "test.md", "x\n");
    EXPECT_EXIT(
        {
            const bool failed =
                !commit_agent_payload("quill", std::vector<std::string>{"missing.md"}, "m");
            std::fputs(failed ? "[staging failed]\n" : "[staging passed]\n", stderr);
            const bool committed =
                commit_agent_payload("quill", std::vector<std::string>{"test.md"}, "m").has_value();
            std::fputs(committed ? "[committed]\n" : "[not committed]\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Eq("[staging failed]\nWARNING: git unavailable / timed out (>500ms); "
                      "stamping machine+project only\n[committed]\n"));
}

}  // namespace
}  // namespace orv::tracked
