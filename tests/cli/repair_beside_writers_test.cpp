// `orv repair` while other processes commit, sync and keep house in the same home: what a writer
// at work changes under a look (objects moved into a pack, a branch moving on) is never reported
// as damage to a sound repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include "common/sync_fixtures.hpp"
#include <orv/tracked/worktree.hpp>
#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"
#include "support/writer_process.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct RepairRun {
    int code = -1;
    std::string said;
};

RepairRun orv_repair() {
    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    launch.args = {"repair"};
    const auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value());
    if (!finished) {
        return {};
    }
    return {finished->status.code, finished->out + finished->err};
}

TEST(RepairBesideWritersTest, FindsNoDamageWhileOthersWrite) {
    testing::TestHome home;
    const fs::path remote = home.root() / "remote.git";
    scenario::init_bare_remote(remote);
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = platform::path_to_utf8_lossy(remote);
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    for (const char* id : {"quill", "ink"}) {
        ASSERT_TRUE(tracked::ensure_agent_worktree(id).has_value());
    }

    // Bounded: the writers' rounds; repair runs two at a time (each keeps house, so one repacks
    // while the other looks) until they are done.
    testing::Writer quill({"commit", "quill", "q", "12"});
    testing::Writer ink({"commit", "ink", "i", "12"});
    std::vector<RepairRun> runs;
    for (int round = 0; round < 6; ++round) {
        platform::LaunchSpec launch;
        launch.program = orv::testing::cli_program();
        launch.args = {"repair"};
        auto other = platform::start_process(launch);
        ASSERT_TRUE(other.has_value());
        runs.push_back(orv_repair());
        const auto finished = platform::wait_for_exit(*other);
        ASSERT_TRUE(finished.has_value());
        runs.push_back({finished->status.code, finished->out + finished->err});
    }
    const std::string written = quill.finish().out + ink.finish().out;

    EXPECT_EQ(testing::lines_starting(written, "failed "), std::vector<std::string>{});
    for (const RepairRun& run : runs) {
        EXPECT_EQ(run.said.find("objects missing"), std::string::npos) << run.said;
        EXPECT_EQ(run.code, 0) << run.said;
    }
    EXPECT_TRUE(testing::git_ok(owlery::seed_repo_dir(), {"fsck", "--connectivity-only"}));
}

}  // namespace
}  // namespace orv
