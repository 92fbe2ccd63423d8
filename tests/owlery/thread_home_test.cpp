/*
 * Checks that a ThreadHome decides the home for the thread that constructs it until its scope
 * ends, and that nested ones unwind in order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include "support/files.hpp"
#include "support/scoped_env.hpp"

// A thread's own home (what a C handle's calls run with) against ORV_HOME.
namespace orv::owlery {
namespace {

namespace fs = std::filesystem;

using orv::testing::ScopedEnv;
using orv::testing::TempDir;

TEST(ThreadHomeTest, ReplacesOrvHomeForThisThreadOnly) {
    TempDir dir;
    const ScopedEnv env("ORV_HOME", (dir.path() / "environment").string());
    const fs::path mine = dir.path() / "mine";
    std::optional<fs::path> seen_elsewhere;
    {
        const ThreadHome scope(mine);
        EXPECT_EQ(home_location(), mine);
        EXPECT_EQ(tracked_location(), mine / "psyches" / "tracked");
        // A thread started inside the scope does not inherit the override, so it falls back to
        // ORV_HOME. The join finishes the write before seen_elsewhere is read, so no lock is
        // needed.
        std::thread([&] { seen_elsewhere = home_location(); }).join();
        EXPECT_EQ(home_dir(), mine);  // made, as ORV_HOME's would be
        EXPECT_TRUE(fs::is_directory(mine));
    }
    EXPECT_EQ(seen_elsewhere, dir.path() / "environment");
    EXPECT_EQ(home_location(), dir.path() / "environment");
    // home_dir() ran only while the override pointed at mine; asking home_location() for a path
    // must not create it.
    EXPECT_FALSE(platform::exists_following_links(dir.path() / "environment"));
}

TEST(ThreadHomeTest, AnInnerOneGivesBackTheOuter) {
    TempDir dir;
    const ThreadHome outer(dir.path() / "outer");
    {
        const ThreadHome inner(dir.path() / "inner");
        EXPECT_EQ(home_location(), dir.path() / "inner");
    }
    // Leaving the block must restore outer, not clear the override and fall back to the
    // environment.
    EXPECT_EQ(home_location(), dir.path() / "outer");
}

}  // namespace
}  // namespace orv::owlery
