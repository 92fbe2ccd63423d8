#include <orv/git/ref_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::with_test_identity;
using orv::testing::write_text;

// A repository with two commits on main and a linked worktree on branch "side", as the library's
// agents are: the worktree's ".git" names its administrative directory in the repository's
// worktrees/, whose "commondir" leads back to the repository.
struct LinkedWorktree {
    orv::testing::TestHome home;
    fs::path repo = home.root() / "repo";
    fs::path worktree = home.root() / "side";

    LinkedWorktree() {
        fs::create_directories(repo);
        EXPECT_TRUE(git_ok(repo, {"init", "-q", "-b", "main"}));
        for (const char* message : {"one", "two"}) {
            EXPECT_TRUE(
                git_ok(repo, with_test_identity({"commit", "-q", "--allow-empty", "-m", message})));
        }
        EXPECT_TRUE(git_ok(repo, {"worktree", "add", "-q", "-b", "side", worktree.string()}));
    }
    fs::path admin() const { return repo / ".git" / "worktrees" / "side"; }
};

// The commit id comes from git's files only where they say it as git writes them; everything
// else is left to git, never guessed.
TEST(RefFilesTest, HeadCommitIsReadOnlyWhereTheFilesSayItPlainly) {
    struct Case {
        const char* name;
        std::function<void(LinkedWorktree&)> change;
        bool read;  // the id is read (and is what git says); else nothing
    };
    const std::vector<Case> cases = {
        {"on its branch", [](LinkedWorktree&) {}, true},
        {"a commit made in the worktree",
         [](LinkedWorktree& w) {
             EXPECT_TRUE(git_ok(
                 w.worktree, with_test_identity({"commit", "-q", "--allow-empty", "-m", "three"})));
         },
         true},
        {"detached",
         [](LinkedWorktree& w) {
             EXPECT_TRUE(git_ok(w.worktree, {"checkout", "-q", "--detach", "main~1"}));
         },
         true},
        {"the branch only in packed-refs",
         [](LinkedWorktree& w) {
             EXPECT_TRUE(git_ok(w.repo, {"pack-refs", "--all"}));
         },
         false},
        {"HEAD without its line break",
         [](LinkedWorktree& w) { write_text(w.admin() / "HEAD", "ref: refs/heads/side"); }, false},
        {"HEAD naming a ref outside refs/",
         [](LinkedWorktree& w) { write_text(w.admin() / "HEAD", "ref: ../../config\n"); }, false},
        {"a ref file that holds no id",
         [](LinkedWorktree& w) {
             write_text(w.repo / ".git" / "refs" / "heads" / "side", "not an id\n");
         },
         false},
        {"no .git", [](LinkedWorktree& w) { fs::remove(w.worktree / ".git"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedWorktree w;
        c.change(w);
        const std::optional<std::string> id = head_commit_in_files(w.worktree);
        if (c.read) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, git_out(w.worktree, {"rev-parse", "HEAD"}));
        } else {
            EXPECT_EQ(id, std::nullopt);
        }
    }
}

// Loose refs in the directories named are counted up to the bound asked for and no further; lock
// files, directories and the packed refs are not loose refs.
TEST(RefFilesTest, LooseRefsAreCountedUpToTheBound) {
    LinkedWorktree w;
    const fs::path git_dir = w.repo / ".git";
    const fs::path dirs[] = {git_dir / "refs" / "heads", git_dir / "refs" / "remotes" / "origin"};
    const auto loose_refs_up_to = [&](std::size_t enough) {
        return git::loose_refs_up_to(dirs, enough);
    };
    // main and side, then ten branches more and a remote-tracking one.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(git_ok(w.repo, {"branch", "b" + std::to_string(i), "main"}));
    }
    ASSERT_TRUE(git_ok(w.repo, {"update-ref", "refs/remotes/origin/main", "main"}));
    write_text(git_dir / "refs" / "heads" / "b0.lock", "");

    fs::create_directories(git_dir / "refs" / "heads" / "nested");

    EXPECT_EQ(loose_refs_up_to(100), 13u);
    EXPECT_EQ(loose_refs_up_to(5), 5u);
    EXPECT_EQ(loose_refs_up_to(0), 0u);
    fs::remove(git_dir / "refs" / "heads" / "b0.lock");
    ASSERT_TRUE(git_ok(w.repo, {"pack-refs", "--all"}));
    EXPECT_EQ(loose_refs_up_to(100), 0u);
    const fs::path nowhere[] = {w.home.root() / "nothing here"};
    EXPECT_EQ(git::loose_refs_up_to(nowhere, 100), 0u);
}

}  // namespace
}  // namespace orv::git
