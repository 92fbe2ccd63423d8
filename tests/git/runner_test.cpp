#include <orv/git/runner.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/process.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/process_probe.hpp"
#include "support/search_path.hpp"

namespace orv::git {
namespace {

using orv::testing::gone_within;

using namespace std::chrono_literals;
using orv::testing::FakeGit;
using orv::testing::FakeRules;
using orv::testing::gone_within;
using orv::testing::is_running;
using orv::testing::no_such_process;
using orv::testing::NoGitOnPath;
using orv::testing::on_argument;
using orv::testing::read_pid_file;
using orv::testing::TempDir;
using orv::testing::test_child;
using orv::testing::wait_for_pid_file;
using orv::testing::write_text;
using Clock = std::chrono::steady_clock;

std::expected<std::string, GitError> run(std::vector<std::string> args,
                                         std::optional<std::string_view> input = {},
                                         std::chrono::milliseconds limit = 10s) {
    return run_git({.args = std::move(args),
                    .input = input ? std::optional<std::string>(*input) : std::nullopt,
                    .limit = limit});
}

std::string describe(const std::expected<std::string, GitError>& result) {
    return result ? "ok " + base::debug_quote(*result) : debug(result.error());
}

TEST(RunGitErrorTest, MessageAndDebugForms) {
    struct Case {
        GitError error;
        std::string message;
        std::string debug;
    };
    const auto io = base::io_error_from(std::make_error_code(std::errc::interrupted));
    const Case cases[] = {
        {SpawnFailed{}, "git could not be started", "SpawnFailed"},
        {TimedOut{}, "git timed out", "TimedOut"},
        {NonZeroExit{"fatal: \"x\"\n"}, "git exited unsuccessfully: fatal: \"x\"\n",
         "NonZeroExit(\"fatal: \\\"x\\\"\\n\")"},
        {WaitFailed{io}, "waiting for git failed: " + io.message(),
         "WaitFailed(" + io.debug() + ")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message(c.error), c.message);
        EXPECT_EQ(debug(c.error), c.debug);
    }
}

TEST(RunGitTest, GitThatCannotBeStartedFailsAtOnce) {
    {
        NoGitOnPath no_git;
        const auto started = Clock::now();
        const auto result = run({"status"}, std::nullopt, 10s);
        EXPECT_EQ(result, std::unexpected(GitError{SpawnFailed{}})) << describe(result);
        EXPECT_LT(Clock::now() - started, 2s);
    }
    {
        FakeGit fake({{"", {"exit", "0"}}}, /*keep_system_path=*/false);
#ifdef _WIN32
        // Windows runs any file it can read: one that is not a program is what cannot start.
        write_text(fake.program(), "not a program");
#else
        std::filesystem::permissions(fake.program(), std::filesystem::perms::owner_read);
#endif
        const auto result = run({"status"});
        EXPECT_EQ(result, std::unexpected(GitError{SpawnFailed{}})) << describe(result);
    }
}

TEST(RunGitTest, SettlesTheOutcomeOfACompletedRun) {
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::string> args;
        std::expected<std::string, GitError> expected;
    };
    const Case cases[] = {
        {"output is trimmed", {"out", "  word \n"}, {}, "word"},
        {"invalid output bytes become U+FFFD", {"out", "ok\377\n"}, {}, "ok\xEF\xBF\xBD"},
        {"standard error is ignored on success", {"err", "noise\n", "out", "out\n"}, {}, "out"},
        {"failure carries standard error with its newline",
         {"out", "ignored\n", "err", "fatal: not a git repository\n", "exit", "1"},
         {},
         std::unexpected(GitError{NonZeroExit{"fatal: not a git repository\n"}})},
        {"standard error is decoded but not trimmed",
         {"err", " bad\377 \n", "exit", "128"},
         {},
         std::unexpected(GitError{NonZeroExit{" bad\xEF\xBF\xBD \n"}})},
        // On Windows the runtime ends the process with code 3 instead.
        {"death by a signal is a failure",
         {"err", "dying\n", "signal", "TERM"},
         {},
         std::unexpected(GitError{NonZeroExit{"dying\n"}})},
    };
    for (const auto& c : cases) {
        FakeGit fake({{"", c.steps}});
        const auto result = run(c.args);
        EXPECT_EQ(result, c.expected) << c.name << ": " << describe(result);
    }
}

TEST(RunGitTest, RealGitReportsItsVersion) {
    const auto result = run({"--version"});
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_TRUE(result->starts_with("git version ")) << *result;
}

// A fake git that outlives its limit, optionally with a grandchild that holds the output pipes.
class RunGitTimeoutTest : public ::testing::Test {
  protected:
    std::filesystem::path child_file() const { return dir_.path() / "child"; }
    std::filesystem::path grandchild_file() const { return dir_.path() / "grandchild"; }

    std::string child_pid_file() const { return child_file().string(); }
    std::string grandchild_pid_file() const { return grandchild_file().string(); }

    void expect_timed_out_near_limit(const std::vector<std::string>& steps) {
        FakeGit fake({{"", steps}});
        const auto started = Clock::now();
        const auto result = run({"log"}, std::nullopt, limit_);
        const auto elapsed = Clock::now() - started;

        EXPECT_EQ(result, std::unexpected(GitError{TimedOut{}})) << describe(result);
        EXPECT_GE(elapsed, limit_);
        EXPECT_LT(elapsed, limit_ + 2s);
        const auto child = read_pid_file(child_file());
        ASSERT_TRUE(child.has_value());
        // Reaped by run_git, so not even a zombie is left.
        EXPECT_TRUE(no_such_process(*child));
    }

#ifndef _WIN32
    // The grandchild of the session tests left our reach on purpose; the test still ends it.
    void end_escaped_grandchild() {
        const auto grandchild = wait_for_pid_file(grandchild_file());
        ASSERT_TRUE(grandchild.has_value());
        orv::testing::kill_process(*grandchild);
        EXPECT_TRUE(gone_within(*grandchild, 2s));
    }
#endif

    TempDir dir_;
    const std::chrono::milliseconds limit_ = 300ms;
};

TEST_F(RunGitTimeoutTest, SleepingChildIsEnded) {
    expect_timed_out_near_limit({"pid", child_pid_file(), "sleep", "30000"});
}

TEST_F(RunGitTimeoutTest, GrandchildHoldingThePipesIsEndedToo) {
    expect_timed_out_near_limit(
        {"grandchild", "30000", grandchild_pid_file(), "pid", child_pid_file(), "sleep", "30000"});
    const auto grandchild = read_pid_file(grandchild_file());
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(gone_within(*grandchild, 2s));
}

// Git for Windows' git.exe is a launcher: the real git it starts holds index.lock, and outlives
// the launcher by the moment the system takes to end it. A timed-out run returns only once it
// has let go, so the lock checks that follow never see a lock of a run that is over.
TEST_F(RunGitTimeoutTest, LauncherChildHoldingALockIsGoneWhenItReturns) {
    const std::filesystem::path lock = dir_.path() / "index.lock";
    FakeGit fake({{"", {"grandchild-hold", "30000", lock.string(), "sleep", "30000"}}});
    const auto result = run({"commit"}, std::nullopt, 1500ms);

    EXPECT_EQ(result, std::unexpected(GitError{TimedOut{}})) << describe(result);
    ASSERT_TRUE(std::filesystem::exists(lock)) << "the launcher's child never took the lock";
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::remove(lock, ec)) << ec.message();
}

// A descendant that starts a session of its own escapes the group kill and may hold the output
// pipes for as long as it lives (a daemonised credential or connection helper does that). Once git
// itself is gone the call must not wait for it.
TEST_F(RunGitTimeoutTest, OwnSessionDescendantDoesNotHoldPastTheLimit) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX sessions: on Windows no descendant can leave the job that is killed";
#else
    expect_timed_out_near_limit(
        {"detached", "30000", grandchild_pid_file(), "pid", child_pid_file(), "sleep", "30000"});
    end_escaped_grandchild();
#endif
}

TEST_F(RunGitTimeoutTest, OwnSessionDescendantDoesNotHoldASuccessfulCall) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX sessions: on Windows no descendant can leave the job that is killed";
#else
    FakeGit fake({{"", {"detached", "30000", grandchild_pid_file(), "out", "done\n"}}});
    const auto started = Clock::now();
    const auto result = run({"credential", "fill"}, std::nullopt, 10s);
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(*result, "done");
    end_escaped_grandchild();
#endif
}

TEST(RunGitConcurrencyTest, CallsOnSeveralThreadsStayIndependent) {
    // Every run has one argument: "slow" sleeps, any other comes back with blanks around it.
    FakeGit fake(FakeRules{on_argument("slow", {"sleep", "30000"}),
                           {"", {"out", " ", "print-arg", "1", "out", " \n"}}});
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 6;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const bool slow = (t + i) % 3 == 0;
                const std::string tag =
                    slow ? "slow" : "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto result = run({tag}, std::nullopt, slow ? 200ms : 10s);
                const bool as_expected =
                    slow ? !result && std::holds_alternative<TimedOut>(result.error())
                         : result && *result == tag;
                if (!as_expected) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orv::git
