/*
 * Checks how child processes are started and waited for, mostly by giving a helper program a list
 * of steps and comparing what comes back with what those steps must produce. Most tests go through
 * run_child, which yields a Finished holding the exit status and the text of both output streams.
 * Those that need the child itself, or input it never reads, call start_process and then
 * wait_for_exit. The last two tests share a fixture whose child has already exited, so that
 * writing its input meets a closed pipe while the thread's SIGPIPE state is watched.
 */
#include <orv/platform/process.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_runs.hpp"
#include "support/fake_programs.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::joined;
using orv::testing::run_child;
using orv::testing::ScopedEnv;
using orv::testing::test_child;
#ifndef _WIN32
using orv::testing::SignalStateGuard;
using orv::testing::wait_until_exited;
#endif

struct StatusCase {
    // A flat list of verbs, each followed by its arguments: {"out", "partial", "exit", "3"} prints
    // "partial" and then ends with code 3.
    std::vector<std::string> steps;
    // The code is an exit code while by_signal is false and a signal number while it is true, so
    // the two must be compared together.
    ExitStatus status;
    std::string out;
    std::string err;
};

TEST(ProcessRunTest, ReportsExitStatusAndBothStreams) {
    // 255 is the largest exit code a POSIX wait status can carry, so it shows that the code is not
    // read as a signed byte.
    const StatusCase cases[] = {
        {{"out", "out", "err", "err"}, {0, false}, "out", "err"},
        {{"out", "partial", "exit", "3"}, {3, false}, "partial", ""},
        {{"exit", "255"}, {255, false}, "", ""},
#ifndef _WIN32  // Windows has no signals; its ended processes have exit codes
        {{"signal", "TERM"}, {SIGTERM, true}, "", ""},
        {{"signal", "KILL"}, {SIGKILL, true}, "", ""},
#endif
    };
    for (const auto& c : cases) {
        const Finished finished = run_child(c.steps);
        EXPECT_EQ(finished.status.code, c.status.code) << joined(c.steps);
        EXPECT_EQ(finished.status.by_signal, c.status.by_signal) << joined(c.steps);
        EXPECT_EQ(finished.status.success(), c.status.success()) << joined(c.steps);
        EXPECT_EQ(finished.out, c.out) << joined(c.steps);
        EXPECT_EQ(finished.err, c.err) << joined(c.steps);
    }
}

// Nothing is a shell's to expand, and every argument survives the platform's quoting (on Windows
// one command line that the child splits again by CommandLineToArgvW's rules).
TEST(ProcessRunTest, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {
        "zero",          "a b",       "",           "--x=\xC3\xBC", "$HOME",  "*",
        "%PATH%",        "^&|<>",     "say \"hi\"", "\"",           "back\\", "back\\\\",
        "dir\\ \"x\\\"", "tab\there", "two\nlines", "  ",
    };
    std::vector<std::string> steps = {"args"};
    steps.insert(steps.end(), args.begin(), args.end());
    // The brackets make the edges visible: the empty argument must come back as [] and the two
    // spaces as [  ], so a dropped or trimmed argument changes the text.
    std::string expected;
    for (const std::string& arg : args) {
        expected += "[" + arg + "]\n";
    }
    EXPECT_EQ(run_child(steps).out, expected);
}

TEST(ProcessEnvTest, ExtraEnvironmentReachesTheChildOnly) {
    ScopedEnv absent("ORV_PROCESS_TEST_NEW", std::nullopt);
    ScopedEnv present("ORV_PROCESS_TEST_OLD", "parent");
    LaunchSpec launch = test_child({"env", "ORV_PROCESS_TEST_NEW", "env", "ORV_PROCESS_TEST_OLD",
                                    "env-count", "ORV_PROCESS_TEST_OLD"});
    // A name given twice takes its last value, here "replaced". The env-count step then expects 1,
    // so neither the inherited entry nor "first" may remain beside it.
    launch.extra_env = {{"ORV_PROCESS_TEST_NEW", "added"},
                        {"ORV_PROCESS_TEST_OLD", "first"},
                        {"ORV_PROCESS_TEST_OLD", "replaced"}};

    EXPECT_EQ(run_child(launch).out,
              "ORV_PROCESS_TEST_NEW=added\nORV_PROCESS_TEST_OLD=replaced\n1\n");
    EXPECT_EQ(std::getenv("ORV_PROCESS_TEST_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("ORV_PROCESS_TEST_OLD"), "parent");
}

TEST(ProcessEnvTest, RemovedNamesAndPrefixesLeaveTheChildOnly) {
    ScopedEnv exact("ORV_PROCESS_TEST_GONE", "parent");
    ScopedEnv first("ORV_PROCESS_TEST_KEY_0", "parent");
    ScopedEnv second("ORV_PROCESS_TEST_KEY_12", "parent");
    ScopedEnv kept("ORV_PROCESS_TEST_KEPT", "parent");
    ScopedEnv set_again("ORV_PROCESS_TEST_AGAIN", "parent");
    LaunchSpec launch =
        test_child({"env", "ORV_PROCESS_TEST_GONE", "env", "ORV_PROCESS_TEST_KEY_0", "env",
                    "ORV_PROCESS_TEST_KEY_12", "env", "ORV_PROCESS_TEST_KEPT", "env",
                    "ORV_PROCESS_TEST_AGAIN", "env-count", "ORV_PROCESS_TEST_AGAIN"});
    // A trailing star matches by prefix, and a name without one must match whole:
    // ORV_PROCESS_TEST_KEP therefore leaves ORV_PROCESS_TEST_KEPT in place.
    launch.removed_env = {"ORV_PROCESS_TEST_GONE", "ORV_PROCESS_TEST_KEY_*",
                          "ORV_PROCESS_TEST_AGAIN", "ORV_PROCESS_TEST_KEP"};
    // Removal applies to what is inherited and not to what is added, so a name in both lists
    // reaches the child once, with the added value.
    launch.extra_env = {{"ORV_PROCESS_TEST_AGAIN", "child"}};

    EXPECT_EQ(run_child(launch).out,
              "ORV_PROCESS_TEST_GONE unset\nORV_PROCESS_TEST_KEY_0 unset\n"
              "ORV_PROCESS_TEST_KEY_12 unset\nORV_PROCESS_TEST_KEPT=parent\n"
              "ORV_PROCESS_TEST_AGAIN=child\n1\n");
    EXPECT_STREQ(std::getenv("ORV_PROCESS_TEST_GONE"), "parent");
}

TEST(ProcessEnvTest, RemovedNamesCompareAsTheSystemComparesThem) {
    EXPECT_TRUE(is_removed_name("GIT_DIR", {"GIT_DIR"}));
    EXPECT_FALSE(is_removed_name("GIT_DIRX", {"GIT_DIR"}));
    // The star may stand for nothing at all, so the bare prefix is itself a match.
    EXPECT_TRUE(is_removed_name("GIT_CONFIG_KEY_", {"GIT_CONFIG_KEY_*"}));
    EXPECT_FALSE(is_removed_name("GIT_CONFIG_KE", {"GIT_CONFIG_KEY_*"}));
    // The expected value is the platform flag: names differing only in case match on Windows and
    // stay distinct elsewhere.
    EXPECT_EQ(is_removed_name("git_dir", {"GIT_DIR"}), orv::testing::kOnWindows);
    EXPECT_EQ(is_removed_name("Git_Config_Key_3", {"GIT_CONFIG_KEY_*"}), orv::testing::kOnWindows);
}

TEST(ProcessStdioTest, InputIsTheNullDeviceOrAPipeClosedAfterIt) {
    struct Case {
        std::optional<std::string_view> input;
        std::string expected_prefix;
        std::string posix_stdin;  // where /proc/self/fd/0 leads on Linux
    };
    // No input and empty input both read as "[]"; only the descriptor's target tells them apart.
    // The cat step ends at end of input, so a pipe left open would hang the child.
    const Case cases[] = {
        {std::nullopt, "[]", "/dev/null"},
        {"", "[]", "pipe:["},
        {"some input", "[some input]", "pipe:["},
    };
    for (const auto& c : cases) {
        std::vector<std::string> steps = {"out", "[", "cat", "out", "]"};
        std::string expected_prefix = c.expected_prefix;
#ifndef _WIN32
        // A pipe's link text goes on with a number that differs from run to run, which is why the
        // output is compared by prefix: "[]pipe:[" for the empty input.
        steps.insert(steps.end(), {"readlink", "/proc/self/fd/0"});
        expected_prefix += c.posix_stdin;
#endif
        const Finished finished = run_child(steps, c.input);
        EXPECT_TRUE(finished.out.starts_with(expected_prefix))
            << finished.out << " for " << c.input.value_or("(none)");
        EXPECT_TRUE(finished.status.success());
    }
}

TEST(ProcessStdioTest, InheritAndNullForOutputStreams) {
    LaunchSpec launch = test_child({"out", "to-null\n", "err", "to-parent\n"});
    launch.output = Stdio::Null;
    launch.error = Stdio::Inherit;
    // Must be in place before the child starts, since the child inherits whatever standard error
    // is at that moment.
    orv::testing::StderrCapture stderr_1;
    const Finished finished = run_child(launch);
    const std::string parent_stderr = stderr_1.text();
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(parent_stderr, "to-parent\n");
}

TEST(ProcessOutputTest, DrainsBothPipesBeyondTheirCapacity) {
    // Standard error fills first: a reader that finished standard output before looking at
    // standard error would wait forever here.
    const Finished finished = run_child({"err-n", "300000", "e", "out-n", "300000", "o"});
    // 300000 bytes is more than four times the 65536 a Linux pipe holds by default, so the child
    // blocks in each write until the parent reads.
    EXPECT_TRUE(finished.status.success());
    EXPECT_EQ(finished.err, std::string(300000, 'e'));
    EXPECT_EQ(finished.out, std::string(300000, 'o'));
}

// A child that ends without reading its input: what could not be written is dropped, and the
// wait reports the child's exit.
TEST(ProcessStdioTest, InputTheChildNeverReadsIsDroppedOnceItHasExited) {
    LaunchSpec launch = test_child({"exit", "0"});
    launch.input = Stdio::Pipe;
    auto child = start_process(launch);
    ASSERT_TRUE(child.has_value()) << child.error().debug();
    // 1 << 20 is 1048576 bytes, more than a pipe's default capacity, so the write cannot complete
    // without a reader, whether the child exits before or during it.
    auto finished = wait_for_exit(*child, std::string(1 << 20, 'x'));
    ASSERT_TRUE(finished.has_value()) << finished.error().debug();
    EXPECT_TRUE(finished->status.success());
}

#ifdef _WIN32
// Empty, so that the TEST_F cases below still compile here and report themselves as skipped.
class ProcessInputTest : public ::testing::Test {};
#else
// A child that has exited without reading its input, and this thread's signal state around it.
class ProcessInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LaunchSpec launch = test_child({"exit", "0"});
        launch.input = Stdio::Pipe;
        auto started = start_process(launch);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
        // child_ without checking it.
        ASSERT_TRUE(started.has_value()) << started.error().debug();
        child_.emplace(std::move(*started));
        // Once the child has exited, its read end of the pipe is closed and the first write fails;
        // without this wait the outcome would depend on timing.
        wait_until_exited(*child_);
    }

    // sigpending reports signals pending for this thread together with those pending for the whole
    // process.
    static bool sigpipe_pending() {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    // With a null new set, pthread_sigmask changes nothing and only reports the calling thread's
    // mask.
    static sigset_t current_mask() {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return mask;
    }

    static void expect_same_mask(const sigset_t& a, const sigset_t& b) {
        // sigset_t has no equality operator, so membership is compared signal by signal, starting
        // at 1, the lowest signal number.
        for (int signal = 1; signal < NSIG; ++signal) {
            EXPECT_EQ(sigismember(&a, signal), sigismember(&b, signal)) << "signal " << signal;
        }
    }

    const std::string big_input_ = std::string(1 << 20, 'x');
    // Declared before child_, so it exists before SetUp starts the child and is destroyed after
    // the child is.
    SignalStateGuard guard_;
    std::optional<Child> child_;
};
#endif  // _WIN32

TEST_F(ProcessInputTest, WritingToAChildThatIsGoneRaisesNoSignal) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGPIPE: on Windows a write to a closed pipe fails without a signal";
#else
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    const sigset_t mask_before = current_mask();

    auto finished = wait_for_exit(*child_, big_input_);

    // Still here, so SIGPIPE did not end the process; nothing is left pending for later either.
    EXPECT_FALSE(sigpipe_pending());
    expect_same_mask(current_mask(), mask_before);
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Asserted last, so the signal checks above still run when the wait itself has failed.
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->status.success());
#endif
}

TEST_F(ProcessInputTest, ASigpipePendingBeforehandIsLeftForItsOwner) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGPIPE: on Windows a write to a closed pipe fails without a signal";
#else
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Blocking has to come before raising: an unblocked SIGPIPE with its default action would end
    // the test process.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr), 0);
    // Aimed at this thread, so the signal becomes pending here and not on some other thread.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
    // Taken after the block, so SIGPIPE must still be blocked when wait_for_exit returns.
    const sigset_t mask_before = current_mask();

    (void)wait_for_exit(*child_, big_input_);

    // Ordinary signals do not queue: a second SIGPIPE from the write would merge with this one,
    // and clearing it would take the owner's signal too.
    EXPECT_TRUE(sigpipe_pending());
    expect_same_mask(current_mask(), mask_before);
    const timespec no_wait{0, 0};
    // The zero timeout makes this a poll. It also consumes the pending signal, so none is
    // delivered when SIGPIPE is unblocked later.
    EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
#endif
}
}  // namespace
}  // namespace orv::platform
