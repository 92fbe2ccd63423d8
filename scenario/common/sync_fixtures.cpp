/*
 * Gives a test its own home and a local bare repository to push to, and asks git directly what
 * ended up there. Every git run here starts from git_spec, which closes off input and captures
 * both output streams. A git that cannot be started or a path that is not Unicode ends the test
 * through abort_test, while a non-zero exit status is handed to the caller or handled by the
 * helper that ran git.
 */
#include "common/sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <orv/base/utf8.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include "common/harness.hpp"

namespace orv::scenario {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHomeVariable = "ORV_HOME";

platform::LaunchSpec git_spec(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = std::move(args);
    launch.input = platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Pipe;
    return launch;
}

}  // namespace

bool git_available() {
    platform::LaunchSpec launch = git_spec({"--version"});
    // Only the exit status matters here, so both output streams are discarded instead of captured.
    launch.input = platform::Stdio::Inherit;
    launch.output = platform::Stdio::Null;
    launch.error = platform::Stdio::Null;
    auto run = platform::run_to_end(launch);
    return run && run->status.success();
}

HomeEnvGuard::HomeEnvGuard(const fs::path& home) {
    if (auto previous = platform::read_env(kHomeVariable)) {
        // Left empty when no value could be read, which tells the destructor to remove the
        // variable instead of setting it.
        previous_ = std::move(*previous);
    }
    if (auto set = platform::set_env(kHomeVariable, path_text(home)); !set) {
        abort_test("cannot set ORV_HOME: " + set.error().message());
    }
}

HomeEnvGuard::~HomeEnvGuard() {
    const auto restored = previous_ ? platform::set_env(kHomeVariable, *previous_)
                                    : platform::remove_env(kHomeVariable);
    // Recorded with ADD_FAILURE because abort_test throws, and an exception leaving a destructor
    // would terminate the program.
    if (!restored) {
        ADD_FAILURE() << "cannot restore ORV_HOME: " << restored.error().message();
    }
}

void init_bare_remote(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        abort_test("cannot create " + path_text(path) + ": " + ec.message());
    }
    const std::string where = path_text(path);
    auto first = platform::run_to_end(git_spec({"init", "--bare", "--initial-branch=main", where}));
    if (!first) {
        abort_test("git init --bare spawn failed");
    }
    // Any failing exit status leads to the retry without the flag, so the error reported below is
    // the second run's.
    if (first->status.success()) {
        return;
    }
    // Older git has no --initial-branch; the remote's default branch does not matter here.
    auto second = platform::run_to_end(git_spec({"init", "--bare", where}));
    if (!second) {
        abort_test("git init --bare (no flag) spawn failed");
    }
    if (!second->status.success()) {
        abort_test("git init --bare failed: " + base::decode_utf8_lossy(second->err));
    }
}

platform::Finished git_in(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", path_text(dir)};
    full.insert(full.end(), args.begin(), args.end());
    auto run = platform::run_to_end(git_spec(std::move(full)));
    if (!run) {
        abort_test("git spawn failed");
    }
    return std::move(*run);
}

std::string remote_log(const fs::path& repo, std::string_view branch) {
    const platform::Finished run = git_in(repo, {"log", std::string(branch), "--oneline"});
    // A failed run gives empty text, so a caller searching for a commit message simply does not
    // find it.
    return run.status.success() ? base::decode_utf8_lossy(run.out) : std::string();
}

std::string path_text(const fs::path& path) {
    auto text = platform::path_to_utf8(path);
    if (!text) {
        abort_test("path is not valid Unicode: " + platform::path_to_utf8_lossy(path));
    }
    return *text;
}

}  // namespace orv::scenario
