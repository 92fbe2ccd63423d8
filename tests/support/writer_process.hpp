#pragma once

// The writer program (tests/programs/writer.cpp) run as a process of its own, as one agent's
// host or a command line would be: started, waited for, or killed from outside.

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"

namespace orv::testing {

class Writer {
  public:
    // `env`: variables set for this process only (ORV_HOME for a home of its own, say).
    explicit Writer(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::LaunchSpec launch;
        launch.program = orv::testing::writer_program();
        launch.args = std::move(args);
        launch.error = platform::Stdio::Inherit;
        launch.extra_env = std::move(env);
        auto started = platform::start_process(launch);
        EXPECT_TRUE(started.has_value()) << started.error().debug();
        if (started) {
            child_.emplace(std::move(*started));
        }
    }

    // Everything it printed, once it has ended; its exit status.
    platform::Finished finish() {
        if (!child_) {
            return {};
        }
        auto finished = platform::wait_for_exit(*child_);
        EXPECT_TRUE(finished.has_value());
        return finished.value_or(platform::Finished{});
    }

    // The writer's own process only, as a crash or a kill from outside would end it: git it
    // started is not signalled by us.
    void kill() {
        if (!child_) {
            return;
        }
        const std::int64_t pid = platform::process_id(*child_);
#ifdef _WIN32
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
            ::TerminateProcess(process, 1);
            ::CloseHandle(process);
        }
#else
        ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
    }

  private:
    std::optional<platform::Child> child_;
};

// The rest of each line of `output` that starts with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& output, std::string_view prefix) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

}  // namespace orv::testing
