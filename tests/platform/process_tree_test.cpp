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
#include "support/files.hpp"
#include "support/process_probe.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::gone_within;
using orv::testing::joined;
using orv::testing::no_such_process;
using orv::testing::run_child;
using orv::testing::TempDir;
using orv::testing::test_child;
using orv::testing::wait_for_pid_file;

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
TEST(ProcessTreeTest, ReaperLeadsItsSessionAndHoldsNoneOfOurFds) {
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

// A host killed outright (no destructor, no exit handler runs) while a child it started runs,
// and the child runs a program of its own in its group: the reaper ends them both. (The child's
// parent-death signal was dropped once the reaper knew its group, and would never have reached
// the grandchild.)
TEST(ProcessTreeTest, ReaperEndsWhatAKilledHostStarted) {
#ifdef _WIN32
    GTEST_SKIP() << "the reaper: on Windows a child's job ends with the last handle to it";
#else
    TempDir dir;
    const fs::path child_file = dir.path() / "child";
    const fs::path grandchild_file = dir.path() / "grandchild";
    auto host =
        start_process(test_child({"launch", "7", "grandchild", "30000", grandchild_file.string(),
                                  "pid", child_file.string(), "sleep", "30000", "sleep", "30000"}));
    ASSERT_TRUE(host.has_value()) << host.error().debug();
    const auto child = wait_for_pid_file(child_file);
    const auto grandchild = wait_for_pid_file(grandchild_file);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(grandchild.has_value());

    orv::testing::kill_process(process_id(*host));

    EXPECT_TRUE(gone_within(*child, 5s));
    EXPECT_TRUE(gone_within(*grandchild, 5s));
    for (const std::int64_t pid : {*child, *grandchild}) {
        if (orv::testing::is_running(pid)) {
            orv::testing::kill_process(pid);
        }
    }
#endif
}

}  // namespace
}  // namespace orv::platform
