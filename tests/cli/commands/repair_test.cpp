// What `orv repair` tells a script: its exit status while something is still wrong.

#include <gtest/gtest.h>

#include <string>

#include <orv/owlery/home.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"

namespace orv::cli {
namespace {

using orv::testing::cli_program;
using orv::testing::remove_tree;
using orv::testing::TestHome;

// `orv repair` exits 1 while something is still wrong, and says what on standard error.
TEST(RepairCommandTest, ExitsOneWhileSomethingIsStillWrong) {
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    remove_tree(owlery::seed_repo_dir() / "objects");
    platform::LaunchSpec launch;
    launch.program = cli_program();
    launch.args = {"repair"};
    const auto run = platform::run_to_end(launch);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status.code, 1);
    EXPECT_NE(run->err.find("objects is gone"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace orv::cli
