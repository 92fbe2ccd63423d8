#pragma once

// Running the `orv` program as people and scripts do, for the tests that judge it from outside:
// its exit status and what it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::cli::testing {

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline ProgramRun orv(std::vector<std::string> args, Env env = {}) {
    platform::LaunchSpec launch;
    launch.program = ORV_CLI_EXE;
    launch.args = std::move(args);
    launch.extra_env = std::move(env);
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << ORV_CLI_EXE;
    if (!finished) {
        return {};
    }
    EXPECT_FALSE(finished->status.by_signal) << "ended by signal " << finished->status.code;
    return {finished->status.code, finished->out, finished->err};
}

inline bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string text_of(const std::filesystem::path& path) {
    return platform::path_to_utf8_lossy(path);
}

}  // namespace orv::cli::testing
