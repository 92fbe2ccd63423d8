#pragma once

// Asking git what a repository holds, for tests: they check what git stored, not what the library
// said it did; and making the repositories they start from.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"

namespace orv::testing {

// `git -C <dir> <args...>` as a test's own fixture: it sets up what it needs itself, whatever
// the configuration the tests run under holds (CI runs the suite once under a hostile global
// configuration: signing, failing hooks, colour, a slow file-system monitor, automatic
// housekeeping, another language). The user's other settings (credentials, URL rewrites, an ssh
// command) still apply.
inline platform::Finished fixture_git(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = {"-C", scenario::path_text(dir),
                   "-c", "commit.gpgSign=false",
                   "-c", "tag.gpgSign=false",
                   "-c", "push.gpgSign=false",
                   "-c", "core.hooksPath=" + platform::null_device_path(),
                   "-c", "core.fsmonitor=false",
                   "-c", "gc.auto=0",
                   "-c", "maintenance.auto=false",
                   "-c", "color.ui=false",
                   "-c", "log.showSignature=false"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.input = platform::Stdio::Null;
    launch.removed_env = {"LANGUAGE"};
    launch.extra_env = {{"LC_ALL", "C"}};
    auto run = platform::run_to_end(launch);
    if (!run) {
        ADD_FAILURE() << "git could not be started";
        platform::Finished not_run;
        not_run.status.code = 127;
        return not_run;
    }
    return std::move(*run);
}

// Standard output of `git -C <dir> <args...>`, trimmed; a failed run fails the test and gives "".
inline std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const platform::Finished run = fixture_git(dir, args);
    EXPECT_TRUE(run.status.success())
        << "git " << ::testing::PrintToString(args) << ": " << run.err;
    if (!run.status.success()) {
        return {};
    }
    return std::string(base::trim(base::decode_utf8_lossy(run.out)));
}

inline bool git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return fixture_git(dir, args).status.success();
}

// A commit identity for commits the tests make themselves, with no user configuration to lean on.
inline std::vector<std::string> with_test_identity(std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=test", "-c", "user.email=test@test.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

// A repository in `dir` (made with its parents) with one empty commit on main whose subject is
// `subject`, its message declared in `encoding`; `sha` gets the commit's id.
inline std::filesystem::path repository_with_commit(const std::filesystem::path& dir,
                                                    const std::string& subject, std::string& sha,
                                                    const std::string& encoding = "UTF-8") {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(git_ok(dir, {"init", "-q", "-b", "main"}));
    // The message from a file: its bytes reach git as they are, text or not. git makes a message
    // that claims to be UTF-8 so; under an encoding it cannot convert from, log prints the bytes
    // as they are stored.
    const std::filesystem::path message = dir.parent_path() / "message.txt";
    write_text(message, subject + "\n");
    EXPECT_TRUE(git_ok(dir, with_test_identity({"-c", "i18n.commitEncoding=" + encoding, "commit",
                                                "-q", "--allow-empty", "--cleanup=verbatim", "-F",
                                                platform::path_to_utf8_lossy(message)})));
    sha = git_out(dir, {"rev-parse", "HEAD"});
    return dir;
}

}  // namespace orv::testing
