// Ctrl-C while `orv commit` syncs: the commit is made and stays, and the program says so (its id)
// as it ends, with the sync cut off and how to finish it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::write_text;

#ifdef _WIN32
// Registered under the same name as the test in the other branch, so a Windows run lists it as
// skipped instead of lacking it.
TEST(InterruptedSyncTest, CtrlCDuringTheSyncSaysTheCommitWasMade) {
    GTEST_SKIP() << "Ctrl-C is a console event on Windows, not a signal a test can send";
}
#else
// A launch that fails yields a default-constructed Finished, so the caller sees it through the
// result's fields and has no error to unwrap.
platform::Finished orv_to_end(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    launch.args = std::move(args);
    return platform::run_to_end(launch).value_or(platform::Finished{});
}

TEST(InterruptedSyncTest, CtrlCDuringTheSyncSaysTheCommitWasMade) {
    orv::testing::TestHome home;
    // The remote's ssh: says it was reached, then never answers.
    const fs::path reached = home.root() / "ssh-reached";
    const fs::path ssh = home.root() / "ssh-that-hangs";
    // The marker is written before the sleep, so its existence proves that git got as far as ssh.
    // `exec` puts sleep in the shell's place, and the 20 seconds bound how long a leftover process
    // can live.
    write_text(ssh, "#!/bin/sh\n: > '" + reached.string() + "'\nexec sleep 20\n");
    // Git runs this file as a command, so it needs the execute bit.
    fs::permissions(ssh, fs::perms::owner_all);
    write_text(home.root() / "gitconfig", "[core]\n\tsshCommand = " + ssh.string() + "\n");
    ASSERT_EQ(orv_to_end({"agent", "add", "quill"}).status.code, 0);
    owlery::SyncSettings settings;
    // Stored directly, and after `agent add` has run, so the commit below is the first command to
    // find sync enabled.
    settings.state = owlery::SyncState::Enabled;
    // The ssh scheme is what makes git use core.sshCommand; names under .invalid are reserved and
    // resolve to no host.
    settings.remote_url = "ssh://remote.invalid/notes.git";
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    const fs::path worktree = owlery::agent_worktree_dir("quill");
    write_text(worktree / "notes.md", "one\n");

    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    launch.args = {"commit", "quill", "notes.md", "-m", "first"};
    auto committing = platform::start_process(launch);
    ASSERT_TRUE(committing.has_value());
    // At most 600 waits of 50 ms, about 30 seconds. Signalling before the marker appears could
    // stop the program before it has made the commit.
    for (int i = 0; i < 600 && !fs::exists(reached); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(reached)) << "the sync never reached the remote's ssh";
    ASSERT_EQ(::kill(static_cast<pid_t>(platform::process_id(*committing)), SIGINT), 0);
    const auto finished = platform::wait_for_exit(*committing);
    ASSERT_TRUE(finished.has_value());

    // 130 is 128 + 2, SIGINT's number. Together with by_signal being false, it shows that the
    // program handled the signal and exited by itself, which is what lets it print the message
    // checked below.
    EXPECT_EQ(finished->status.code, 130);
    EXPECT_FALSE(finished->status.by_signal);
    const std::string head = orv::testing::git_out(worktree, {"rev-parse", "HEAD"});
    EXPECT_EQ(orv::testing::git_out(worktree, {"log", "-1", "--format=%s"}), "first");
    // The message names the commit by the first seven digits of its id, so HEAD is read from the
    // worktree to build the expected text.
    EXPECT_EQ(finished->err, "orv: committed " + head.substr(0, 7) +
                                 " to quill; the sync was interrupted: the commit is on this "
                                 "machine only until `orv sync now quill` (or the next commit) "
                                 "brings it to the remote\n");
}
#endif

}  // namespace
}  // namespace orv::cli
