#include <orv/watch/changes.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace orv::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// git's second porcelain form with -z, entry by entry.
TEST(WatchChangesTest, StatusEntriesAreReadByKind) {
    const std::string hashes =
        "100644 100644 100644 " + std::string(40, 'a') + " " + std::string(40, 'b') + " ";
    struct Case {
        const char* name;
        std::string status;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases = {
        {"changed", "1 .M N... " + hashes + "notes.md\0"s, {{"notes.md", ChangeKind::Changed}}},
        {"changed and staged", "1 MM N... " + hashes + "a.md\0"s, {{"a.md", ChangeKind::Changed}}},
        {"deleted", "1 .D N... " + hashes + "old.md\0"s, {{"old.md", ChangeKind::Deleted}}},
        {"deleted, staged", "1 D. N... " + hashes + "old.md\0"s, {{"old.md", ChangeKind::Deleted}}},
        {"added, staged", "1 A. N... " + hashes + "new.md\0"s, {{"new.md", ChangeKind::Added}}},
        {"untracked", "? drafts/b c.md\0"s, {{"drafts/b c.md", ChangeKind::Added}}},
        {"renamed, staged",
         "2 R. N... " + hashes + "R100 new name.md\0old name.md\0"s,
         {{"old name.md", ChangeKind::Deleted}, {"new name.md", ChangeKind::Added}}},
        {"unmerged",
         "u UU N... 100644 100644 100644 100644 " + std::string(40, 'a') + " " +
             std::string(40, 'b') + " " + std::string(40, 'c') + " both.md\0"s,
         {{"both.md", ChangeKind::Changed}}},
        {"several",
         "? a.md\0? b.md\0"s,
         {{"a.md", ChangeKind::Added}, {"b.md", ChangeKind::Added}}},
        {"nothing", "", {}},
        {"damaged", "1 .M\0?\0x\0"s, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(changes_from_status(c.status), c.changes) << c.name;
    }
}

TEST(WatchChangesTest, MessageSaysWhatChangedByKind) {
    const auto changed = [](const char* path) { return Change{path, ChangeKind::Changed}; };
    struct Case {
        std::vector<Change> changes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{changed("notes.md"), changed("drafts/a.md")}, "notes.md, drafts/a.md changed"},
        {{changed("a.md"), {"old.md", ChangeKind::Deleted}, {"new.md", ChangeKind::Added}},
         "a.md changed; old.md deleted; new.md added"},
        {{changed("a"), changed("b"), changed("c"), changed("d"), changed("e")},
         "a, b, c and 2 more changed"},
        {{}, "nothing changed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_changes(c.changes), c.message);
    }
}

// A file has settled when nobody wrote it for the quiet period, or when it is as the last look
// saw it (a time in the future settles so); a deleted file has settled.
TEST(WatchChangesTest, OnlySettledFilesAreCommitted) {
    orv::testing::TempDir dir;
    const fs::path worktree = dir.path();
    orv::testing::write_text(worktree / "old.md", "x");
    orv::testing::write_text(worktree / "fresh.md", "x");
    orv::testing::write_text(worktree / "future.md", "x");
    fs::last_write_time(worktree / "old.md", fs::file_time_type::clock::now() - 1h);
    fs::last_write_time(worktree / "future.md", fs::file_time_type::clock::now() + 1h);
    const std::vector<Change> changes = {{"old.md", ChangeKind::Changed},
                                         {"fresh.md", ChangeKind::Added},
                                         {"future.md", ChangeKind::Changed},
                                         {"gone.md", ChangeKind::Deleted}};
    Seen seen;

    Settled first =
        split_settled(worktree, changes, seen, std::chrono::system_clock::now(), 2000ms);
    EXPECT_EQ(first.settled, (std::vector<Change>{{"old.md", ChangeKind::Changed},
                                                  {"gone.md", ChangeKind::Deleted}}));
    EXPECT_EQ(first.writing, (std::vector<Change>{{"fresh.md", ChangeKind::Added},
                                                  {"future.md", ChangeKind::Changed}}));
    EXPECT_EQ(seen.size(), 3u);

    // Looked at again, unchanged: both have settled. One written meanwhile has not.
    orv::testing::write_text(worktree / "fresh.md", "more");
    fs::last_write_time(worktree / "fresh.md", fs::file_time_type::clock::now() + 2h);
    Settled second =
        split_settled(worktree, first.writing, seen, std::chrono::system_clock::now(), 2000ms);
    EXPECT_EQ(second.settled, (std::vector<Change>{{"future.md", ChangeKind::Changed}}));
    EXPECT_EQ(second.writing, (std::vector<Change>{{"fresh.md", ChangeKind::Added}}));
}

}  // namespace
}  // namespace orv::watch
