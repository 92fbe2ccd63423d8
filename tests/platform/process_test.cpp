#include "platform/process.hpp"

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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_limits.hpp"
#include "support/process_probe.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_env.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using orv::testing::gone_within;
using orv::testing::no_such_process;
using orv::testing::test_child;
using orv::testing::wait_for_pid_file;

using namespace std::chrono_literals;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;

Finished run_child(const LaunchSpec& launch, std::optional<std::string_view> input = {}) {
    auto finished = run_to_end(launch, input);
    EXPECT_TRUE(finished.has_value()) << finished.error().error.debug();
    return finished.value_or(Finished{});
}

Finished run_child(std::vector<std::string> steps, std::optional<std::string_view> input = {}) {
    return run_child(test_child(std::move(steps)), input);
}

std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) {
        text += (text.empty() ? "" : " ") + step;
    }
    return text;
}

#ifndef _WIN32
// Waits until the child has exited, without reaping it and without touching its pipes.
void wait_until_exited(const Child& child) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process_id(child)), &info, WEXITED | WNOWAIT), 0);
}
#endif

struct StatusCase {
    std::vector<std::string> steps;
    ExitStatus status;
    std::string out;
    std::string err;
};

TEST(ProcessRunTest, ReportsExitStatusAndBothStreams) {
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
    std::string expected;
    for (const std::string& arg : args) {
        expected += "[" + arg + "]\n";
    }
    EXPECT_EQ(run_child(steps).out, expected);
}

TEST(ProcessStartTest, FailsWithTheSystemsReason) {
    TempDir dir;
    orv::testing::write_text(dir.path() / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        std::errc reason;
    };
    const Case cases[] = {
        {"orv-no-such-program", std::errc::no_such_file_or_directory},
        {(dir.path() / "missing").string(), std::errc::no_such_file_or_directory},
#ifndef _WIN32  // Windows has no permission to run a file apart from reading it
        {(dir.path() / "not-executable").string(), std::errc::permission_denied},
#endif
    };
    for (const auto& c : cases) {
        LaunchSpec launch;
        launch.program = c.program;
        auto finished = run_to_end(launch);
        ASSERT_FALSE(finished.has_value()) << c.program;
        EXPECT_EQ(finished.error().stage, RunFailure::Stage::Start) << c.program;
        // A program that is not there is the same failure on every system (on Windows no call
        // failed: the library's own search found nothing).
        EXPECT_EQ(finished.error().error.code, std::make_error_code(c.reason)) << c.program;
    }
}

// ---- The Windows search of PATH ----------------------------------------------------------------

#ifdef _WIN32
// `name` on `path`, asked to print `text`: the test child under another name follows its
// arguments as steps.
Finished run_found(const std::string& name, const std::string& path, const std::string& text) {
    ScopedEnv search_path("PATH", path);
    LaunchSpec launch;
    launch.program = name;
    launch.args = {"out", text};
    return run_child(launch);
}

std::expected<Finished, RunFailure> try_found(const std::string& name, const std::string& path) {
    ScopedEnv search_path("PATH", path);
    LaunchSpec launch;
    launch.program = name;
    return run_to_end(launch);
}

void copy_test_child(const fs::path& to) {
    fs::create_directories(to.parent_path());
    // Removed first: under Wine, mingw-w64's copy_file refuses to overwrite all the same.
    fs::remove(to);
    fs::copy_file(ORV_TEST_CHILD_EXE, to);
}
#endif

// Only .exe and .com programs are started. A batch file first on PATH (depot_tools' git.bat, a
// shim) would run through cmd.exe, which reads the arguments again: "%", "&", "^" and line breaks
// in a commit message would be expanded or run. A script does not start at all.
TEST(ProcessSearchTest, BatchFilesAndScriptsOnThePathArePassedOverAndNamed) {
#ifndef _WIN32
    GTEST_SKIP() << "the Windows search (PATHEXT); Linux starts what the search path holds";
#else
    TempDir dir;
    const fs::path shims = dir.path() / "shims";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(shims);
    orv::testing::write_text(shims / "git.bat", "@echo shim\r\n");
    orv::testing::write_text(shims / "git.JS", "WScript.Echo('shim');\n");
    copy_test_child(bin / "git.exe");
    ScopedEnv no_rules("ORV_FAKE_GIT_RULES", std::nullopt);
    // A user's PATHEXT may put scripts first; Windows' own lists .BAT and .JS too.
    ScopedEnv extensions("PATHEXT", ".JS;.BAT;.CMD;.COM;.EXE");
    const std::string shims_text = platform::path_to_utf8_lossy(shims);

    EXPECT_EQ(run_found("git", shims_text + ";" + platform::path_to_utf8_lossy(bin), "the exe").out,
              "the exe");

    const auto refused = try_found("git", shims_text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, RunFailure::Stage::Start);
    EXPECT_EQ(refused.error().error.code, std::errc::no_such_file_or_directory);
    // Names compare as Windows compares them: the search may name a file in PATHEXT's case.
    const auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    const std::string why = refused.error().error.message();
    EXPECT_NE(lower(why).find(lower(platform::path_to_utf8_lossy(shims / "git.JS"))),
              std::string::npos)
        << why;
    EXPECT_NE(lower(why).find(lower(platform::path_to_utf8_lossy(shims / "git.bat"))),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("only .exe and .com programs are started"), std::string::npos) << why;
    // Named outright, it is passed over all the same.
    const auto named = try_found(platform::path_to_utf8_lossy(shims / "git.bat"), "");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().error.code, std::errc::no_such_file_or_directory);
#endif
}

// A directory on PATH that does not answer (a network drive that is gone) stalls every search
// that asks it; a program is looked for once per PATH and PATHEXT and then started from where it
// was found, until it is no longer there.
TEST(ProcessSearchTest, WhereAProgramWasFoundIsRememberedForThatPath) {
#ifndef _WIN32
    GTEST_SKIP() << "the Windows backend's own search of PATH; Linux leaves it to posix_spawnp";
#else
    TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    fs::create_directories(first);
    copy_test_child(second / "orv-search-probe.exe");
    const std::string path =
        platform::path_to_utf8_lossy(first) + ";" + platform::path_to_utf8_lossy(second);
    ASSERT_EQ(run_found("orv-search-probe", path, "found").out, "found");

    // An earlier match that appears later is not seen under the same PATH...
    orv::testing::write_text(first / "orv-search-probe.exe", "no program");
    EXPECT_EQ(run_found("orv-search-probe", path, "remembered").out, "remembered");
    // ...and is under another one.
    const auto searched = try_found("orv-search-probe", path + ";");
    ASSERT_FALSE(searched.has_value()) << "the file that is no program was not found";
    EXPECT_EQ(searched.error().stage, RunFailure::Stage::Start);

    // The remembered program gone, the search runs again.
    copy_test_child(first / "orv-search-probe.exe");
    fs::remove(second / "orv-search-probe.exe");
    EXPECT_EQ(run_found("orv-search-probe", path, "found again").out, "found again");
#endif
}

// can_find_program answers as a start would, without one: what it finds starts, what it does not
// find does not start. A program on the search path, a name nothing there has, a directory of
// that name, a file that is no program (on Linux: one not executable), and a program by its path.
TEST(ProcessSearchTest, AProgramIsFoundWhereItsStartWouldFindIt) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const std::string exe = orv::testing::kOnWindows ? ".exe" : "";
    fs::create_directories(bin / ("orv-find-dir" + exe));
    fs::copy_file(ORV_TEST_CHILD_EXE, bin / ("orv-find-probe" + exe));
    orv::testing::write_text(bin / "orv-find-text", "no program\n");
    fs::permissions(bin / "orv-find-text", fs::perms::owner_read | fs::perms::owner_write);
    const ScopedEnv search_path("PATH", path_to_utf8_lossy(bin));
    struct Case {
        const char* name;
        std::string program;
        bool found;
    };
    std::vector<Case> cases = {
        {"on the search path", "orv-find-probe", true},
        {"nothing by that name", "orv-find-missing", false},
        {"a directory of that name", "orv-find-dir", false},
        {"by its path", path_to_utf8_lossy(bin / ("orv-find-probe" + exe)), true},
    };
    if (!orv::testing::kOnWindows) {
        cases.push_back({"not executable", "orv-find-text", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(can_find_program(c.program), c.found);
        LaunchSpec launch;
        launch.program = c.program;
        launch.args = {"out", "started"};
        EXPECT_EQ(run_to_end(launch).has_value(), c.found);
    }
}

TEST(ProcessEnvTest, ExtraEnvironmentReachesTheChildOnly) {
    ScopedEnv absent("ORV_PROCESS_TEST_NEW", std::nullopt);
    ScopedEnv present("ORV_PROCESS_TEST_OLD", "parent");
    LaunchSpec launch = test_child({"env", "ORV_PROCESS_TEST_NEW", "env", "ORV_PROCESS_TEST_OLD",
                                    "env-count", "ORV_PROCESS_TEST_OLD"});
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
    launch.removed_env = {"ORV_PROCESS_TEST_GONE", "ORV_PROCESS_TEST_KEY_*",
                          "ORV_PROCESS_TEST_AGAIN", "ORV_PROCESS_TEST_KEP"};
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
    EXPECT_TRUE(is_removed_name("GIT_CONFIG_KEY_", {"GIT_CONFIG_KEY_*"}));
    EXPECT_FALSE(is_removed_name("GIT_CONFIG_KE", {"GIT_CONFIG_KEY_*"}));
    EXPECT_EQ(is_removed_name("git_dir", {"GIT_DIR"}), orv::testing::kOnWindows);
    EXPECT_EQ(is_removed_name("Git_Config_Key_3", {"GIT_CONFIG_KEY_*"}), orv::testing::kOnWindows);
}

TEST(ProcessSessionTest, ChildLeadsItsOwnSessionWithoutTerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX sessions and terminals; the Windows form (no console window) cannot be "
                    "seen from inside";
#else
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session tty_nr ...
    const Finished finished = run_child({"show", "/proc/self/stat"});
    const auto name_end = finished.out.rfind(')');
    ASSERT_NE(name_end, std::string::npos) << finished.out;
    std::istringstream fields(finished.out.substr(name_end + 1));
    long pid = std::stol(finished.out), pgrp = 0, sid = 0, tty = -1;
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid >> pgrp >> sid >> tty;
    ASSERT_GT(pid, 0) << finished.out;
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(tty, 0);
#endif
}

#ifndef _WIN32
// Restores the process's SIGPIPE disposition and this thread's signal mask.
class SignalStateGuard {
  public:
    SignalStateGuard() {
        ::sigaction(SIGPIPE, nullptr, &sigpipe_action_);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~SignalStateGuard() {
        ::sigaction(SIGPIPE, &sigpipe_action_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    SignalStateGuard(const SignalStateGuard&) = delete;
    SignalStateGuard& operator=(const SignalStateGuard&) = delete;

  private:
    struct sigaction sigpipe_action_ {};
    sigset_t mask_{};
};

unsigned long long status_mask(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":");
    if (at == std::string::npos) {
        ADD_FAILURE() << field << " missing in " << status;
        return ~0ULL;
    }
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}
#endif  // !_WIN32

TEST(ProcessSignalTest, ChildStartsWithNoBlockedSignalsAndDefaultSigpipe) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signal masks and dispositions: Windows has neither";
#else
    SignalStateGuard guard;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);

    // No shell in between: a shell blocks signals of its own while it waits for a command.
    const std::string status = run_child({"show", "/proc/self/status"}).out;

    const unsigned long long sigpipe_bit = 1ULL << (SIGPIPE - 1);
    EXPECT_EQ(status_mask(status, "SigBlk"), 0u);
    EXPECT_EQ(status_mask(status, "SigIgn") & sigpipe_bit, 0u);
#endif
}

TEST(ProcessDescriptorTest, DescriptorWithoutCloseOnExecIsNotInherited) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX descriptors and /proc: Windows passes only the handles it lists";
#else
    TempDir dir;
    const std::string file = (dir.path() / "held-open").string();
    const int leaked = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);

    const Finished finished = run_child({"exists", "/proc/self/fd/" + std::to_string(leaked)});
    ::close(leaked);

    EXPECT_EQ(finished.out, "no\n");
#endif
}

TEST(ProcessStdioTest, StandardInputIsNullDeviceOrAPipeClosedAfterTheInput) {
    struct Case {
        std::optional<std::string_view> input;
        std::string expected_prefix;
        std::string posix_stdin;  // where /proc/self/fd/0 leads on Linux
    };
    const Case cases[] = {
        {std::nullopt, "[]", "/dev/null"},
        {"", "[]", "pipe:["},
        {"some input", "[some input]", "pipe:["},
    };
    for (const auto& c : cases) {
        std::vector<std::string> steps = {"out", "[", "cat", "out", "]"};
        std::string expected_prefix = c.expected_prefix;
#ifndef _WIN32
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
    auto finished = wait_for_exit(*child, std::string(1 << 20, 'x'));
    ASSERT_TRUE(finished.has_value()) << finished.error().debug();
    EXPECT_TRUE(finished->status.success());
}

#ifdef _WIN32
class ProcessInputTest : public ::testing::Test {};
#else
// A child that has exited without reading its input, and this thread's signal state around it.
class ProcessInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LaunchSpec launch = test_child({"exit", "0"});
        launch.input = Stdio::Pipe;
        auto started = start_process(launch);
        ASSERT_TRUE(started.has_value()) << started.error().debug();
        child_.emplace(std::move(*started));
        wait_until_exited(*child_);
    }

    static bool sigpipe_pending() {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    static sigset_t current_mask() {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return mask;
    }

    static void expect_same_mask(const sigset_t& a, const sigset_t& b) {
        for (int signal = 1; signal < NSIG; ++signal) {
            EXPECT_EQ(sigismember(&a, signal), sigismember(&b, signal)) << "signal " << signal;
        }
    }

    const std::string big_input_ = std::string(1 << 20, 'x');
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
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
    const sigset_t mask_before = current_mask();

    (void)wait_for_exit(*child_, big_input_);

    EXPECT_TRUE(sigpipe_pending());
    expect_same_mask(current_mask(), mask_before);
    const timespec no_wait{0, 0};
    EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
#endif
}

TEST(ProcessTreeTest, WaitLeavesTheChildUnreapedUntilItsOwnerLetsGo) {
#ifdef _WIN32
    GTEST_SKIP()
        << "POSIX reaping: a Windows process id stays taken while a handle to the process is open";
#else
    std::optional<Child> child;
    if (auto started = start_process(test_child({"exit", "4"}))) {
        child.emplace(std::move(*started));
    }
    ASSERT_TRUE(child.has_value());
    const auto pid = static_cast<id_t>(process_id(*child));

    auto finished = wait_for_exit(*child);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->status.code, 4);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG), 0)
        << "the child was reaped while still owned: its id could be reused under a watchdog";

    child.reset();
    EXPECT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(ProcessTreeTest, EndProcessTreeEndsTheChildAndItsGrandchildren) {
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    auto child =
        start_process(test_child({"grandchild", "30000", pid_file.string(), "sleep", "30000"}));
    ASSERT_TRUE(child.has_value());
    const auto grandchild = wait_for_pid_file(pid_file);
    ASSERT_TRUE(grandchild.has_value());

    const auto ended_at = std::chrono::steady_clock::now();
    end_process_tree(*child);
    auto finished = wait_for_exit(*child);

    // The grandchild holds the pipes, so the wait ends only once it is gone as well.
    EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 10s);
    ASSERT_TRUE(finished.has_value());
#ifdef _WIN32
    EXPECT_FALSE(finished->status.success());  // a job ended from outside: no signal to tell
#else
    EXPECT_TRUE(finished->status.by_signal);
    EXPECT_EQ(finished->status.code, SIGKILL);
#endif
    EXPECT_TRUE(gone_within(*grandchild, 2s));
}

// A process ended from outside lets go of its files only once the system has finished it, and
// Git for Windows' git.exe is a launcher whose real git holds index.lock: the kill returns once
// every process of the tree is gone, so such a file can be removed at once.
TEST(ProcessTreeTest, EndProcessTreeReturnsOnceWhatTheTreeHeldIsFree) {
    TempDir dir;
    const fs::path lock = dir.path() / "index.lock";
    auto child =
        start_process(test_child({"grandchild-hold", "30000", lock.string(), "sleep", "30000"}));
    ASSERT_TRUE(child.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(lock) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fs::exists(lock)) << "the grandchild never took the file";

    end_process_tree(*child);
    std::error_code ec;
    EXPECT_TRUE(fs::remove(lock, ec)) << ec.message();
    EXPECT_TRUE(wait_for_exit(*child).has_value());
}

TEST(ProcessTreeTest, DroppingAChildNeverWaitedForEndsAndReapsIt) {
    std::int64_t pid = 0;
    const auto started_at = std::chrono::steady_clock::now();
    {
        auto child = start_process(test_child({"sleep", "30000"}));
        ASSERT_TRUE(child.has_value());
        pid = process_id(*child);
        Child moved = std::move(*child);  // the moved-from child must not act on the process
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 10s);
    EXPECT_TRUE(no_such_process(pid)) << "still exists, not even a zombie should remain";
}

// The reaper that ends the children's groups once this process is gone: a process of ours in a
// session of its own (a terminal's Ctrl-C, sent to our group, does not reach it) holding nothing
// of ours but the socket on its standard input.
TEST(ProcessTreeTest, ReaperLeadsItsOwnSessionAndHoldsNoneOfOurDescriptors) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX sessions and /proc: on Windows a job object ends the children";
#else
    ASSERT_TRUE(run_child({"exit", "0"}).status.success());  // the reaper starts on first use
    std::optional<pid_t> reaper;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = orv::testing::read_text(entry.path() / "stat");
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos ||
            orv::testing::read_text(entry.path() / "cmdline").rfind("orv-reaper", 0) != 0) {
            continue;
        }
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == ::getpid()) {
            reaper = static_cast<pid_t>(std::stol(stat));
        }
    }
    ASSERT_TRUE(reaper.has_value());
    EXPECT_EQ(::getsid(*reaper), *reaper);
    std::vector<std::string> descriptors;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(*reaper) + "/fd")) {
        descriptors.push_back(fd.path().filename().string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
#endif
}

}  // namespace
}  // namespace orv::platform
