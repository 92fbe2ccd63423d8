#pragma once

// Whether a process the tests started is still alive.

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <orv/platform/identity.hpp>
#include <orv/platform/process.hpp>

namespace orv::testing {

// Live, not merely a zombie waiting for whoever inherited it.
inline bool is_running(std::int64_t pid) {
#ifdef _WIN32
    return platform::running_process_identity(pid).has_value();
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) {
        return false;
    }
    const char state = line[name_end + 2];
    return state != 'Z' && state != 'X';
#endif
}

// Gone and reaped: not even a zombie is left of it.
inline bool no_such_process(std::int64_t pid) {
#ifdef _WIN32
    return !platform::running_process_identity(pid).has_value();
#else
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
#endif
}

#ifndef _WIN32
// Ends a process the test itself must clean up after.
inline void kill_process(std::int64_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}
#endif

// Waits (briefly polling: this is a test's patience, not the library's) until the process is gone.
inline bool gone_within(std::int64_t pid, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (is_running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The pid a child wrote to a file (its `pid FILE` step), once the whole line is there.
inline std::optional<std::int64_t> read_pid_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    return std::stoll(text);
}

// The same, waiting (briefly polling, as above) for a child that is still starting.
inline std::optional<std::int64_t> wait_for_pid_file(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto pid = read_pid_file(file)) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace orv::testing
