#pragma once

// Asking git what it stored, for assertions: trimmed standard output of a successful run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/utf8.hpp"
#include "common/sync_fixtures.hpp"

namespace orv::testing {

inline std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const platform::Finished run = scenario::git_in(dir, args);
    EXPECT_TRUE(run.status.success()) << "git failed: " << run.err;
    return std::string(base::trim(base::decode_utf8_lossy(run.out)));
}

inline bool git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return scenario::git_in(dir, args).status.success();
}

}  // namespace orv::testing
