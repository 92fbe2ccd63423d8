#include <orv/tracked/layout.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::kNoSymlinksOnWindows;
using orv::testing::kOnWindows;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::tree_snapshot;
using orv::testing::write_text;

// Each directory of the tracked layout made a link to a directory of the user's that already
// holds something (for seed: a bare repository of the user's). The library refuses to work
// through it, says which, and changes nothing on either side of the link.
TEST(TrackedLayoutTest, ALinkForALayoutDirectoryIsRefusedAndLeftAlone) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    const std::vector<std::string> places = {"psyches",
                                             "psyches/tracked",
                                             "psyches/tracked/seed",
                                             "psyches/tracked/agents",
                                             "psyches/tracked/projects",
                                             "psyches/tracked/seed/worktrees"};
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        TestHome home;
        // A working home first, so that every directory above the link is real.
        ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
        const fs::path target = home.root() / "users-directory";
        const fs::path link = home.home() / fs::path(place);
        fs::remove_all(link);
        if (place.ends_with("seed")) {
            ASSERT_TRUE(git_ok(home.root(), {"init", "-q", "--bare", target.string()}));
        } else {
            fs::create_directories(target);
            write_text(target / "keep.txt", "the user's\n");
        }
        fs::create_directory_symlink(target, link);
        const auto before = tree_snapshot(target);

        for (const std::string id : {"quill", "ink"}) {
            auto ensured = ensure_agent_worktree(id);
            ASSERT_FALSE(ensured.has_value());
            const std::string text = message(ensured.error());
            EXPECT_NE(text.find("is a symbolic link"), std::string::npos) << text;
            EXPECT_NE(text.find(link.filename().string()), std::string::npos) << text;
            auto committed = commit_agent_payload(id, std::vector<std::string>{"x.md"}, "x");
            ASSERT_FALSE(committed.has_value());
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(tree_snapshot(target), before);
    }
}

// A home reached through a link above it (the user put it on another disk) is the user's
// choice and works as any other.
TEST(TrackedLayoutTest, AHomeReachedThroughALinkWorks) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    TestHome home;
    const fs::path disk = home.root() / "other-disk";
    fs::create_directories(disk / "orv");
    fs::create_directory_symlink(disk, home.root() / "via-link");
    const ScopedEnv home_env("ORV_HOME", (home.root() / "via-link" / "orv").string());
    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    write_text(*worktree / "notes.md", "one\n");
    auto committed = commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    EXPECT_TRUE(fs::is_directory(disk / "orv" / "psyches" / "tracked" / "agents" / "quill"));
}

// An operation looks at its layout once, at its outermost hold; the holds inside it do not look
// again. A lock held in one home says nothing of another: a call for a second home made while
// the first is held (a host serving two homes from one thread) still finds the link in its own.
TEST(LayoutTest, ALockHeldInOneHomeDoesNotVouchForAnother) {
    if (orv::testing::kOnWindows) {
        GTEST_SKIP() << orv::testing::kNoSymlinksOnWindows;
    }
    TestHome first;
    const owlery::Layout first_layout = owlery::home_layout();
    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    const fs::path second = first.root() / "second-home";
    const fs::path elsewhere = first.root() / "users-directory";
    fs::create_directories(second);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, second / "psyches");

    const auto id = agent_id("quill");
    ASSERT_TRUE(id.has_value());
    auto held = hold_worktree(first_layout, owlery::WorktreeKind::Agent, *id);
    ASSERT_TRUE(held.has_value()) << debug(held.error());
    const owlery::ThreadHome other(second);
    auto refused = hold_repository(owlery::home_layout());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(message(refused.error()).find("is a symbolic link"), std::string::npos)
        << message(refused.error());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace orv::tracked
