// Decisions the library takes from git's words, in the environment of a caller whose git speaks
// German: each decides as it does in English.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <orv/owlery/home.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/files.hpp"
#include "support/german_caller.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::GermanCaller;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::write_text;

class GermanCallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!german_.git_speaks_german()) {
            GTEST_SKIP() << "git on this machine has no German messages";
        }
    }
    TestHome home_;
    GermanCaller german_;
};

// git refuses the first add with "already exists" ("existiert bereits"): the branch is checked
// out again.
TEST_F(GermanCallerTest, AWorktreeDeletedWhileItsBranchRemainsIsAddedAgain) {
    auto first = ensure_agent_worktree("quill");
    ASSERT_TRUE(first.has_value()) << debug(first.error());
    const std::string head = git_out(*first, {"rev-parse", "HEAD"});
    fs::remove_all(*first);

    auto again = ensure_agent_worktree("quill");
    ASSERT_TRUE(again.has_value()) << debug(again.error());
    EXPECT_EQ(git_out(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    EXPECT_EQ(git_out(*again, {"rev-parse", "HEAD"}), head);
}

// Both adds are refused with "already exists" over a directory that holds files: salvaged.
TEST_F(GermanCallerTest, APrePopulatedDirectoryIsSalvaged) {
    auto first = ensure_agent_worktree("quill");
    ASSERT_TRUE(first.has_value()) << debug(first.error());
    fs::remove_all(*first);
    fs::create_directories(*first);
    write_text(*first / "notes.md", "kept\n");

    auto salvaged = ensure_agent_worktree("quill");
    ASSERT_TRUE(salvaged.has_value()) << debug(salvaged.error());
    EXPECT_TRUE(fs::is_regular_file(*salvaged / ".git"));
    EXPECT_EQ(read_text(*salvaged / "notes.md"), "kept\n");
}

}  // namespace
}  // namespace orv::tracked
