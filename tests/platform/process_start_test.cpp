#include <orv/platform/process.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "support/built_programs.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::joined;
using orv::testing::run_child;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;
using orv::testing::test_child;
#ifndef _WIN32
using orv::testing::SignalStateGuard;
using orv::testing::status_mask;
#endif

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

// A start that fails says which step failed, in words, and keeps the system's code.
TEST(ProcessStartTest, NamesTheStepThatFailed) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "not-executable";
    const fs::path no_interpreter = dir.path() / "no-interpreter";
    const fs::path no_program = dir.path() / "no-program";
    orv::testing::write_text(not_executable, "#!/bin/sh\n");
    orv::testing::write_text(no_interpreter, "#!/orv/no/such/interpreter\n");
    orv::testing::write_text(no_program, "plain text, no program\n");
    for (const fs::path& script : {no_interpreter, no_program}) {
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::create_directories(dir.path() / "a-directory");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::errc reason;
        std::string step;
    };
    const std::string finding = "finding the program";
    const std::string running = orv::testing::kOnWindows ? finding : "running it";
    std::vector<Case> cases = {
        {"orv-no-such-program", {}, std::errc::no_such_file_or_directory, finding},
        {(dir.path() / "missing").string(), {}, std::errc::no_such_file_or_directory, running},
    };
    if (orv::testing::kOnWindows) {
        // Nothing but .exe and .com files is started, a directory included.
        cases.push_back({(dir.path() / "a-directory").string(),
                         {},
                         std::errc::no_such_file_or_directory,
                         finding});
    } else {
        cases.push_back({not_executable.string(), {}, std::errc::permission_denied, running});
        cases.push_back(
            {(dir.path() / "a-directory").string(), {}, std::errc::permission_denied, running});
        cases.push_back(
            {no_interpreter.string(), {}, std::errc::no_such_file_or_directory, running});
        // Unlike execvp, a file that is no program is not handed to a shell instead.
        cases.push_back({no_program.string(), {}, std::errc::executable_format_error, running});
        // One argument longer than the system lets any argument be (128 KiB on Linux).
        cases.push_back({orv::testing::test_child_program(),
                         {std::string(200 * 1024, 'a')},
                         std::errc::argument_list_too_long,
                         running});
    }
    for (const auto& c : cases) {
        LaunchSpec launch;
        launch.program = c.program;
        launch.args = c.args;
        auto finished = run_to_end(launch);
        ASSERT_FALSE(finished.has_value()) << c.program;
        EXPECT_EQ(finished.error().stage, RunFailure::Stage::Start) << c.program;
        EXPECT_EQ(finished.error().error.code, std::make_error_code(c.reason)) << c.program;
        const std::string message = finished.error().error.message();
        EXPECT_NE(message.find("cannot start " + c.program + ": " + c.step + ": "),
                  std::string::npos)
            << message;
    }
}

// A start that fails in this process (no descriptor left for the child's pipes) names its step
// as well.
TEST(ProcessStartTest, NamesAStepThatFailedBeforeTheChildExisted) {
#ifdef _WIN32
    GTEST_SKIP() << "a descriptor limit: Windows has no such limit to lower";
#else
    ASSERT_TRUE(run_child({"exit", "0"}).status.success());  // the reaper is started already
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 3;  // no descriptor above the standard streams
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto finished = run_to_end(test_child({"exit", "0"}));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().error.code, std::errc::too_many_files_open);
    const std::string message = finished.error().error.message();
    EXPECT_NE(message.find(": making its standard streams: "), std::string::npos) << message;
#endif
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
    fs::copy_file(orv::testing::test_child_program(), to);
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
    fs::copy_file(orv::testing::test_child_program(), bin / ("orv-find-probe" + exe));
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

#ifndef _WIN32
extern "C" void note_handler_ran(int) {}
extern "C" void note_handler_ran_with_info(int, siginfo_t*, void*) {}
#endif

// A host's handlers are its own: the child starts with each of them back at the default (and
// nothing blocked), whatever the host caught or blocked when it started the child.
TEST(ProcessSignalTest, ChildStartsWithTheDefaultForEveryHostHandler) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signal handlers: Windows has none to inherit";
#else
    SignalStateGuard guard;
    struct sigaction handled {};
    handled.sa_handler = note_handler_ran;
    ASSERT_EQ(::sigaction(SIGTERM, &handled, nullptr), 0);
    struct sigaction with_info {};
    with_info.sa_sigaction = note_handler_ran_with_info;
    with_info.sa_flags = SA_SIGINFO;
    ASSERT_EQ(::sigaction(SIGUSR2, &with_info, nullptr), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

    const std::string status = run_child({"show", "/proc/self/status"}).out;

    const unsigned long long host_bits = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGUSR2 - 1));
    EXPECT_EQ(status_mask(status, "SigCgt") & host_bits, 0u);
    EXPECT_EQ(status_mask(status, "SigIgn") & host_bits, 0u);
    EXPECT_EQ(status_mask(status, "SigBlk"), 0u);
#endif
}

#ifndef _WIN32
// Whether a handler of this process ever ran in another process; kept in memory that a child
// shares with us whether it borrows our memory or has a copy of it.
class HandlerWitness {
  public:
    HandlerWitness()
        : host_(::getpid()),
          seen_(static_cast<volatile sig_atomic_t*>(::mmap(nullptr, sizeof(sig_atomic_t),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        witness_ = this;
        *seen_ = 0;
    }
    ~HandlerWitness() {
        witness_ = nullptr;
        ::munmap(const_cast<sig_atomic_t*>(seen_), sizeof(sig_atomic_t));
    }
    HandlerWitness(const HandlerWitness&) = delete;
    HandlerWitness& operator=(const HandlerWitness&) = delete;

    static void handler(int) {
        if (witness_ != nullptr && ::getpid() != witness_->host_) {
            *witness_->seen_ = 1;
        }
    }
    bool ran_elsewhere() const { return *seen_ != 0; }

  private:
    static inline HandlerWitness* witness_ = nullptr;
    pid_t host_;
    volatile sig_atomic_t* seen_;
};
#endif

// A child runs on this process's memory until it runs its program; a handler of the host's that
// ran there (a signal sent to our process group reaches a child that has not yet left it) would
// run on our memory. Signals sent to the group while children start, over and over: none is
// handled in a child.
TEST(ProcessSignalTest, HostHandlerNeverRunsInAStartingChild) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals and process groups: Windows has neither";
#else
    SignalStateGuard guard;
    HandlerWitness witness;
    struct sigaction handled {};
    handled.sa_handler = HandlerWitness::handler;
    handled.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGUSR1, &handled, nullptr), 0);
    // A group of our own, so that the signals reach this process and its starting children only.
    const pid_t group_before = ::getpgrp();
    ASSERT_EQ(::setpgid(0, 0), 0);

    std::atomic<bool> done = false;
    std::thread sender([&] {
        while (!done) {
            ::kill(0, SIGUSR1);
            std::this_thread::sleep_for(20us);
        }
    });
    int started = 0;
    for (int i = 0; i < 300; ++i) {
        // A child the signal reached before it left the group ends by it (its default), once
        // the handler is back at the default: that is no failure here.
        started += run_to_end(test_child({"exit", "0"})).has_value() ? 1 : 0;
    }
    done = true;
    sender.join();
    (void)::setpgid(0, group_before);

    EXPECT_EQ(started, 300);
    EXPECT_FALSE(witness.ran_elsewhere());
#endif
}

// Nothing a start opens stays open in this process: not after a run, a failed start, or a child
// dropped without a wait.
TEST(ProcessDescriptorTest, StartsLeaveNoDescriptorOpenInTheParent) {
#ifdef _WIN32
    GTEST_SKIP() << "/proc/self/fd: Windows' handles are counted otherwise";
#else
    const auto open_descriptors = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(run_child({"exit", "0"}).status.success());  // the reaper is started already
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(run_child(std::vector<std::string>{"cat"}, "input").out, "input");
        LaunchSpec missing;
        missing.program = "orv-no-such-program";
        EXPECT_FALSE(run_to_end(missing).has_value());
        auto dropped = start_process(test_child({"sleep", "30000"}));
        EXPECT_TRUE(dropped.has_value());
    }
    EXPECT_EQ(open_descriptors(), before);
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
}  // namespace
}  // namespace orv::platform
