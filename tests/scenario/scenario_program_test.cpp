// The scenario program as its users run it: a child process, judged by its exit status and its
// report.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"

namespace orv::scenario {
namespace {

using orv::testing::NoGitOnPath;
using orv::testing::scenario_program;
using orv::testing::TestHome;
using orv::testing::write_text;

enum class GitOnPath { Real, PushFails, Missing };

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun run_scenario(GitOnPath git) {
    TestHome home;
    std::optional<NoGitOnPath> missing;
    if (git == GitOnPath::PushFails) {
        // Every push goes to a place that holds no repository, by the user's own git
        // configuration: the library records a failed sync and carries on; the scenario must
        // notice. (Set in configuration rather than by a stand-in git on the search path, which
        // would double the cost of every git run the scenario makes.)
        write_text(home.root() / "gitconfig", "[url \"/no-such-remote/\"]\n\tpushInsteadOf = /\n");
    } else if (git == GitOnPath::Missing) {
        missing.emplace();
    }
    platform::LaunchSpec launch;
    launch.program = scenario_program();
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << scenario_program();
    if (!finished) {
        return {};
    }
    EXPECT_FALSE(finished->status.by_signal) << "ended by signal " << finished->status.code;
    return {finished->status.code, finished->out, finished->err};
}

TEST(ScenarioProgramTest, PassesAgainstRealGit) {
    const ProgramRun run = run_scenario(GitOnPath::Real);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
}

TEST(ScenarioProgramTest, FailingPushFailsTheScenarioWithItsMessage) {
    const ProgramRun run = run_scenario(GitOnPath::PushFails);
    EXPECT_EQ(run.code, 101) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("fake remote a-quill must show the pushed commit"),
              std::string::npos)
        << run.out << run.err;
}

TEST(ScenarioProgramTest, WithoutGitOnlyTheSkipLineIsWritten) {
    const ProgramRun run = run_scenario(GitOnPath::Missing);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "skip sync_post_commit_updates_remote: git not on PATH\n");
}

}  // namespace
}  // namespace orv::scenario
