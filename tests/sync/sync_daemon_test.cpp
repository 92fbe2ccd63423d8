// The sync over a real network transport: a remote served by `git daemon` on the loopback
// interface, started and stopped by the test.
// Linux only (tests/sync/CMakeLists.txt): Wine cannot start the server, a Linux program, as a
// child of a Windows program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/loopback.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using orv::testing::accepts_connections_within;
using orv::testing::free_port;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::write_text;

// `git daemon` serving the bare repositories under one directory, pushes allowed. The child runs
// in a process group of its own; going out of scope ends that whole group (the daemon and the
// upload-pack and receive-pack it forked) and reaps the daemon, on every path out of a test.
class GitDaemon {
  public:
    GitDaemon(const fs::path& base, std::uint16_t port) : port_(port) {
        platform::LaunchSpec launch;
        launch.program = "git";
        launch.args = {"daemon",
                       "--reuseaddr",
                       "--base-path=" + platform::path_to_utf8_lossy(base),
                       "--export-all",
                       "--enable=receive-pack",
                       "--listen=127.0.0.1",
                       "--port=" + std::to_string(port)};
        launch.output = platform::Stdio::Null;
        launch.error = platform::Stdio::Null;
        auto child = platform::start_process(launch);
        if (child) {
            child_.emplace(std::move(*child));
        }
    }
    ~GitDaemon() {
        if (!child_) {
            return;
        }
        platform::end_process_tree(*child_);
        (void)platform::wait_for_exit(*child_);
    }
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;

    // Whether the daemon came up and accepts connections, waiting a bounded while for it.
    bool ready() const {
        return child_ && accepts_connections_within(port_, std::chrono::seconds(5));
    }

  private:
    std::uint16_t port_;
    std::optional<platform::Child> child_;
};

TEST(SyncDaemonTest, CommitsReachARemoteServedByGitDaemon) {
    TestHome home;
    const fs::path served = home.root() / "served";
    const fs::path remote = served / "remote.git";
    scenario::init_bare_remote(remote);
    const std::optional<std::uint16_t> port = free_port();
    ASSERT_TRUE(port.has_value());
    GitDaemon daemon(served, *port);
    ASSERT_TRUE(daemon.ready()) << "git daemon did not accept connections on port " << *port;

    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = "git://127.0.0.1:" + std::to_string(*port) + "/remote.git";
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    auto worktree = tracked::ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << tracked::debug(worktree.error());
    EXPECT_EQ(git_out(*worktree, {"config", "--get", "remote.origin.url"}), settings.remote_url);

    const auto commit = [&](const std::string& content, const std::string& message) {
        write_text(*worktree / "test.md", content);
        auto committed =
            tracked::commit_agent_payload("quill", std::vector<std::string>{"test.md"}, message);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    };

    ASSERT_NO_FATAL_FAILURE(commit("one\n", "first over the wire"));
    EXPECT_NE(scenario::remote_log(remote, "a-quill").find("first over the wire"),
              std::string::npos);
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u)
        << owlery::load_sync_settings().last_failure_reason.value_or("");

    // Meanwhile another machine pushes to the branch over the same transport.
    const fs::path clone = home.root() / "other";
    ASSERT_TRUE(git_ok(home.root(), {"clone", "-q", "-b", "a-quill", *settings.remote_url,
                                     platform::path_to_utf8_lossy(clone)}));
    write_text(clone / "other.md", "elsewhere\n");
    ASSERT_TRUE(git_ok(clone, {"add", "other.md"}));
    ASSERT_TRUE(git_ok(clone, {"-c", "user.name=Other", "-c", "user.email=other@example.invalid",
                               "commit", "-q", "-m", "pushed elsewhere"}));
    ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "a-quill"}));

    ASSERT_NO_FATAL_FAILURE(commit("two\n", "second over the wire"));
    const std::string log = scenario::remote_log(remote, "a-quill");
    EXPECT_NE(log.find("first over the wire"), std::string::npos) << log;
    EXPECT_NE(log.find("pushed elsewhere"), std::string::npos) << log;
    EXPECT_NE(log.find("second over the wire"), std::string::npos) << log;
    EXPECT_EQ(git_out(remote, {"rev-parse", "a-quill"}), git_out(*worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(read_text(*worktree / "other.md"), "elsewhere\n");
    const owlery::SyncSettings after = owlery::load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 0u) << after.last_failure_reason.value_or("");
    EXPECT_EQ(after.last_failure_reason, std::nullopt);
}

}  // namespace
}  // namespace orv::sync
