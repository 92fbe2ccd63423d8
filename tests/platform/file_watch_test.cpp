/*
 * Drives a file watcher against real directories and checks what it tells. Most tests open a
 * watcher, watch a tree, change something below it, then call wait in short turns until the
 * expected notice turns up or a deadline passes, because notices may come late or spread over
 * several waits. The rest cover a missing root and how a wait ends.
 */
#include <orv/platform/file_watch.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/platform_limits.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;
using orv::testing::write_text;
using Clock = std::chrono::steady_clock;

// The paths told of (generic form) within `patience`, until `wanted` is among them.
std::set<std::string> heard_until(FileWatcher& watcher, const std::string& wanted,
                                  std::chrono::milliseconds patience = 5s) {
    std::set<std::string> heard;
    const auto deadline = Clock::now() + patience;
    while (!heard.contains(wanted) && Clock::now() < deadline) {
        // Short turns bring the loop back to its deadline check, so it overruns its patience by
        // about one turn of 100 ms at most.
        auto changes = watcher.wait(100ms);
        EXPECT_TRUE(changes.has_value());
        if (!changes) {
            break;
        }
        for (const FileChange& change : *changes) {
            // Unwatched notices are left out, so a directory that got no watch does not pass for a
            // change at that path.
            if (change.kind == ChangeKind::Changed) {
                heard.insert(change.path.generic_string());
            }
        }
    }
    return heard;
}

// The default is -1 cast to size_t, the largest value of the type, so in practice there is no
// budget.
FileWatcher opened(std::size_t budget = static_cast<std::size_t>(-1)) {
    auto watcher = open_file_watcher(budget);
    EXPECT_TRUE(watcher.has_value()) << (watcher ? "" : watcher.error().message());
    return std::move(*watcher);
}

// Each kind of change, in the root and in directories made after the watch began, is told by
// its path below the root.
TEST(FileWatcherTest, ChangesBelowTheRootAreToldByPath) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& root);  // before the watch
        void (*act)(const fs::path& root);
        const char* told;
    };
    const std::vector<Case> cases = {
        {"a file written", [](const fs::path&) {},
         [](const fs::path& root) { write_text(root / "notes.md", "x"); }, "notes.md"},
        {"a file rewritten", [](const fs::path& root) { write_text(root / "notes.md", "x"); },
         [](const fs::path& root) { write_text(root / "notes.md", "y"); }, "notes.md"},
        {"a file deleted", [](const fs::path& root) { write_text(root / "old.md", "x"); },
         [](const fs::path& root) { fs::remove(root / "old.md"); }, "old.md"},
        {"a file renamed", [](const fs::path& root) { write_text(root / "a.md", "x"); },
         [](const fs::path& root) { fs::rename(root / "a.md", root / "b.md"); }, "b.md"},
        {"in a directory that was there",
         [](const fs::path& root) { fs::create_directories(root / "drafts" / "deep"); },
         [](const fs::path& root) { write_text(root / "drafts" / "deep" / "c.md", "x"); },
         "drafts/deep/c.md"},
        {"in a directory made since", [](const fs::path&) {},
         [](const fs::path& root) {
             // Written before the watcher has heard of the directory: found as its watch is
             // added.
             fs::create_directories(root / "new" / "deeper");
             write_text(root / "new" / "deeper" / "d.md", "x");
         },
         "new/deeper/d.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is passed over with a note on stderr and the loop goes on; GTEST_SKIP would
        // return from the whole test and drop the cases after it.
        if (orv::testing::under_wine() &&
            std::string_view(c.name) == "in a directory that was there") {
            std::cerr << orv::testing::kNoNoticesInOlderSubdirectoriesUnderWine << "\n";
            continue;
        }
        TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directories(root);
        // This has to come before the watch. In the rewrite case, a notice for the first write of
        // notes.md would otherwise satisfy the check without the second write being seen.
        c.arrange(root);
        FileWatcher watcher = opened();
        auto tree = watcher.watch_tree(root);
        ASSERT_TRUE(tree.has_value());
        EXPECT_TRUE(tree->unwatched.empty());

        c.act(root);

        // Only the told path has to be heard. Renaming a.md to b.md may bring a notice for a.md
        // too, and that passes.
        const std::set<std::string> heard = heard_until(watcher, c.told);
        EXPECT_TRUE(heard.contains(c.told)) << ::testing::PrintToString(heard);
    }
}

TEST(FileWatcherTest, NothingIsToldOfAGitDirectory) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / ".git" / "objects");
    FileWatcher watcher = opened();
    ASSERT_TRUE(watcher.watch_tree(root).has_value());

    write_text(root / ".git" / "objects" / "x", "x");
    // Written last as a marker: once it is heard, a notice for the earlier write below .git should
    // have come as well, so the test need not sit out a fixed time to show silence.
    write_text(root / "after.md", "x");

    const std::set<std::string> heard = heard_until(watcher, "after.md");
    EXPECT_TRUE(heard.contains("after.md"));
    for (const std::string& path : heard) {
        EXPECT_FALSE(path.starts_with(".git/")) << path;
    }
}

// Trees are told apart by the number watch_tree gave them.
TEST(FileWatcherTest, EachTreeHasItsNumber) {
    TempDir dir;
    fs::create_directories(dir.path() / "one");
    fs::create_directories(dir.path() / "two");
    FileWatcher watcher = opened();
    auto one = watcher.watch_tree(dir.path() / "one");
    auto two = watcher.watch_tree(dir.path() / "two");
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->tree, two->tree);

    // Both trees share one watcher and paths are relative to their root, so "x.md" alone does not
    // say which tree changed; only the number does.
    write_text(dir.path() / "two" / "x.md", "x");

    std::optional<std::size_t> told;
    const auto deadline = Clock::now() + 5s;
    while (!told && Clock::now() < deadline) {
        auto changes = watcher.wait(100ms);
        ASSERT_TRUE(changes.has_value());
        for (const FileChange& change : *changes) {
            if (change.path == "x.md") {
                told = change.tree;
            }
        }
    }
    // If the deadline passes first, told is still empty and compares unequal to the number, so a
    // missing notice fails here too.
    EXPECT_EQ(told, two->tree);
}

TEST(FileWatcherTest, MissingRootIsAnError) {
    TempDir dir;
    FileWatcher watcher = opened();
    EXPECT_FALSE(watcher.watch_tree(dir.path() / "missing").has_value());
}

// A wait for ever ends at once when another thread wakes it, and a wait with a limit ends at
// its limit when nothing changes: no spinning in between.
TEST(FileWatcherTest, WaitEndsAtItsLimitOrWhenWoken) {
    TempDir dir;
    FileWatcher watcher = opened();
    ASSERT_TRUE(watcher.watch_tree(dir.path()).has_value());

    auto started = Clock::now();
    auto quiet = watcher.wait(200ms);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->empty());
    // The bound is 50 ms below the limit, so a wait that ends slightly early passes while one that
    // returns at once fails.
    EXPECT_GE(Clock::now() - started, 150ms);

    std::thread waker([&] {
        std::this_thread::sleep_for(200ms);
        watcher.wake();
    });
    started = Clock::now();
    // With nullopt there is no limit, so a wake without effect shows as a test that hangs; the 5 s
    // bound is only checked once wait has returned.
    auto woken = watcher.wait(std::nullopt);
    // Joined before the next ASSERT, which returns from the test when it fails: destroying a
    // thread that is still joinable ends the program.
    waker.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_LT(Clock::now() - started, 5s);
}

// Past the watcher's budget a directory is not watched, and says so: at the start for what was
// there, and as it is made for what comes later.
TEST(FileWatcherTest, DirectoriesPastTheBudgetAreToldUnwatched) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "a");
    FileWatcher watcher = opened(1);
    auto tree = watcher.watch_tree(root);
    ASSERT_TRUE(tree.has_value());
#ifdef _WIN32
    // One handle watches the whole tree: the budget counts trees there.
    EXPECT_TRUE(tree->unwatched.empty());
    auto second = watcher.watch_tree(dir.path());
    ASSERT_TRUE(second.has_value());
    // Paths are relative to the tree's root, so the empty path is the root of the second tree
    // itself.
    EXPECT_EQ(second->unwatched, std::vector<fs::path>{fs::path()});
#else
    // The budget of 1 goes to the root, which leaves none for "a".
    EXPECT_EQ(tree->unwatched, std::vector<fs::path>{"a"});
    fs::create_directories(root / "later");
    bool told_unwatched = false;
    const auto deadline = Clock::now() + 5s;
    while (!told_unwatched && Clock::now() < deadline) {
        auto changes = watcher.wait(100ms);
        ASSERT_TRUE(changes.has_value());
        for (const FileChange& change : *changes) {
            // The earlier value is kept in the condition, since a later change in the same batch
            // would otherwise set it back to false.
            told_unwatched =
                told_unwatched || (change.kind == ChangeKind::Unwatched && change.path == "later");
        }
    }
    EXPECT_TRUE(told_unwatched);
#endif
}

}  // namespace
}  // namespace orv::platform
