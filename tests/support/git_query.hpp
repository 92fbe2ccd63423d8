#pragma once

// Asking git what a repository holds, for tests: they check what git stored, not what the library
// said it did.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "common/sync_fixtures.hpp"

namespace orv::testing {

// Standard output of `git -C <dir> <args...>`, trimmed; a failed run fails the test and gives "".
inline std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const platform::Finished run = scenario::git_in(dir, args);
    EXPECT_TRUE(run.status.success())
        << "git " << ::testing::PrintToString(args) << ": " << run.err;
    if (!run.status.success()) {
        return {};
    }
    return std::string(base::trim(base::decode_utf8_lossy(run.out)));
}

inline bool git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return scenario::git_in(dir, args).status.success();
}

// A commit identity for commits the tests make themselves, with no user configuration to lean on.
inline std::vector<std::string> with_test_identity(std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=test", "-c", "user.email=test@test.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace orv::testing
