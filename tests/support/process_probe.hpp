#pragma once

// Whether a process the tests started is still alive.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace orv::testing {

// Live, not merely a zombie waiting for whoever inherited it.
inline bool is_running(pid_t pid) {
    if (::kill(pid, 0) != 0) {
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
}

// Waits (briefly polling: this is a test's patience, not the library's) until the process is gone.
inline bool gone_within(pid_t pid, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (is_running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The pid a script wrote with `echo $! > file`, once the whole line is there.
inline std::optional<pid_t> read_pid_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

// The same, waiting (briefly polling, as above) for a script that is still starting.
inline std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file) {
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
