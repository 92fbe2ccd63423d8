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

#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/text.hpp"

namespace orv::cli::testing {

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline ProgramRun orv(std::vector<std::string> args, Env env = {}) {
    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    launch.args = std::move(args);
    launch.extra_env = std::move(env);
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << orv::testing::cli_program();
    if (!finished) {
        return {};
    }
    EXPECT_FALSE(finished->status.by_signal) << "ended by signal " << finished->status.code;
    return {finished->status.code, finished->out, finished->err};
}

// One holds() and one lines_of() for every case (support/text.hpp).
using orv::testing::holds;
using orv::testing::lines_of;

inline std::string text_of(const std::filesystem::path& path) {
    return platform::path_to_utf8_lossy(path);
}

}  // namespace orv::cli::testing
