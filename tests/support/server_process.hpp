#pragma once

// A server program the tests start as a child and are sure to stop: on every path out of a test,
// with everything it started, stopped (SIGSTOP) or not.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <orv/platform/process.hpp>
#include "support/files.hpp"
#include "support/process_probe.hpp"

namespace orv::testing {

// The parent of every live process, read from /proc/<pid>/stat. The command name there may hold
// spaces and parentheses, so the fields are read after its last ')'.
inline std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        const std::string stat = read_text(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        // ") S 1234 ...": state, then the parent's id.
        const char* first = stat.data() + close + 4;
        pid_t parent = 0;
        std::from_chars(first, stat.data() + stat.size(), parent);
        children.emplace(parent, pid);
    }
    return children;
}

inline std::vector<pid_t> descendants_of(pid_t root) {
    const std::multimap<pid_t, pid_t> children = children_by_parent();
    std::vector<pid_t> found;
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// The child starts in a process group (and session) of its own. Stopping it ends that group and
// also every descendant that left it: sshd puts each connection in a session of its own. The
// descendants are ended first, while the server still parents them, so none can slip away to
// another parent; a paused (SIGSTOPped) process ends like any other.
class ServerProcess {
  public:
    explicit ServerProcess(platform::LaunchSpec launch) {
        auto child = platform::start_process(launch);
        if (child) {
            child_.emplace(std::move(*child));
        }
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return child_.has_value(); }
    pid_t pid() const {
        return child_ ? static_cast<pid_t>(platform::process_id(*child_)) : pid_t{-1};
    }

    void stop() {
        if (!child_) {
            return;
        }
        const std::vector<pid_t> left = descendants_of(pid());
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        platform::end_process_tree(*child_);
        (void)platform::wait_for_exit(*child_);
        child_.reset();  // reaps it
        for (const pid_t pid : left) {
            EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5)))
                << "process " << pid << " of a test server is still running";
        }
    }

  private:
    std::optional<platform::Child> child_;
};

}  // namespace orv::testing
