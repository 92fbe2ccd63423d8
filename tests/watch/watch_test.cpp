#include <orv/watch/watch.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <orv/watch/record.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/platform_limits.hpp"
#include "watch/watch_fixture.hpp"

namespace orv::watch::testing {
namespace {

using orv::testing::git_out;
using orv::testing::write_text;

// Files written at once are one commit after the quiet period, with a message that names them,
// and reach the remote without any call of the agent's.
TEST_F(WatchTest, QuietChangesAreOneCommitAndArePushed) {
    enable_sync();
    const fs::path quill = add("quill");
    RunningWatch watch(quick_options());
    ASSERT_TRUE(watch.told.wait_for([](const auto& events) { return !events.empty(); }));

    fs::create_directories(quill / "drafts");
    write_text(quill / "notes.md", "one\n");
    write_text(quill / "drafts" / "a.md", "a\n");

    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(watch.told.commits_of("quill").size(), 1u);
    EXPECT_EQ(last_commit_files("quill"), "A\tdrafts/a.md\nA\tnotes.md");
    EXPECT_EQ(last_subject("quill"), "drafts/a.md, notes.md added");
    // The push of the agent's first commit may come first; this one's follows it.
    ASSERT_TRUE(watch.told.wait_for_push("quill"));
    const std::string head = git_out(quill, {"rev-parse", "HEAD"});
    EXPECT_TRUE(eventually([&] { return remote_tip("quill") == head; }))
        << "the remote has " << remote_tip("quill") << ", the branch " << head;
}

// What the worktree's .gitignore leaves out and the library's own files are never committed;
// deletions and renames are.
TEST_F(WatchTest, IgnoredFilesStayOutDeletionsGoIn) {
    const fs::path quill = add("quill");
    write_text(quill / "old.md", "old\n");
    ASSERT_TRUE(ops::commit_and_sync("quill", std::vector<std::string>{"old.md"}, "old"));
    RunningWatch watch(quick_options());

    write_text(quill / ".gitignore", "*.tmp\n");
    write_text(quill / "scratch.tmp", "not for history\n");
    write_text(quill / "info.json", "{}");
    fs::rename(quill / "old.md", quill / "new.md");

    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(last_commit_files("quill"), "A\t.gitignore\nA\tnew.md\nD\told.md");
    EXPECT_EQ(last_subject("quill"), "old.md deleted; .gitignore, new.md added");
}

// The agent's own words, when it wrote them into the message file, are the message; the file
// itself is never committed and goes once used.
TEST_F(WatchTest, TheMessageFileIsTheMessage) {
    const fs::path quill = add("quill");
    WatchOptions options = quick_options();
    options.message_file = "COMMIT_MESSAGE";
    RunningWatch watch(options);

    write_text(quill / "COMMIT_MESSAGE", "chapter two, first draft\n\nlonger words\n");
    write_text(quill / "chapter2.md", "It was.\n");

    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(watch.told.commits_of("quill")[0].message, "chapter two, first draft");
    EXPECT_EQ(last_subject("quill"), "chapter two, first draft");
    EXPECT_EQ(last_commit_files("quill"), "A\tchapter2.md");
    EXPECT_FALSE(fs::exists(quill / "COMMIT_MESSAGE"));
}

// A file written again after the watch judged it settled, while its commit stages it, may be in
// the index half-written: that commit is not made, and the file goes in whole after another quiet
// period.
TEST_F(WatchTest, AFileWrittenAgainWhileStagedWaitsWhole) {
    const fs::path quill = add("quill");
    write_text(quill / "notes.md", "one\n");
    fs::last_write_time(quill / "notes.md", fs::file_time_type::clock::now() - 1h);
    // The first staging of the watch's: git stages the file, then its writer goes on.
    orv::testing::FakeGit git(
        {{"add", {"git", "append", (quill / "notes.md").string(), "two\n"}, 1, 1, true},
         {"", orv::testing::pass_to_git()}});
    RunningWatch watch(quick_options());

    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(git_out(quill, {"show", "HEAD:notes.md"}), "one\ntwo");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(watch.told.commits_of("quill").size(), 1u);
    EXPECT_EQ(git_out(quill, {"log", "--format=%s", "--", "notes.md"}), "notes.md added");
}

// A commit that failed is tried again, after a pause, with no new change to hear of: the agent's
// writer may have stopped for good.
TEST_F(WatchTest, AFailedCommitIsTriedAgainUnasked) {
    const fs::path quill = add("quill");
    orv::testing::FakeGit git({{"commit", {"err", "refused for the test", "exit", "1"}, 1, 1, true},
                               {"", orv::testing::pass_to_git()}});
    RunningWatch watch(quick_options());
    write_text(quill / "notes.md", "one\n");

    ASSERT_TRUE(watch.told.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const WatchEvent& event) {
            return std::holds_alternative<CommitFailed>(event);
        });
    }));
    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(last_commit_files("quill"), "A\tnotes.md");
    EXPECT_EQ(git_out(quill, {"status", "--porcelain"}), "");
}

// A file that never stops changing is still committed, at least once per longest delay.
TEST_F(WatchTest, AFileThatKeepsChangingIsCommittedAtTheLongestDelay) {
    if (orv::testing::under_wine()) {
        GTEST_SKIP() << orv::testing::kNoNoticesOfRewritesUnderWine;
    }
    const fs::path quill = add("quill");
    WatchOptions options = quick_options();
    options.max_delay = 1s;
    RunningWatch watch(options);

    const auto until = std::chrono::steady_clock::now() + 3500ms;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        write_text(quill / "log.txt", std::string(static_cast<std::size_t>(i), 'x'));
        std::this_thread::sleep_for(50ms);
    }

    std::string failures;
    for (const WatchEvent& event : watch.told.events()) {
        if (const auto* failed = std::get_if<CommitFailed>(&event)) {
            failures += failed->message + "\n";
        }
    }
    EXPECT_GE(watch.told.commits_of("quill").size(), 2u) << failures;
}

// What changed while no watch ran is committed when one starts; only the agents named are
// watched then.
TEST_F(WatchTest, AStartCommitsWhatChangedMeanwhileForTheAgentsNamed) {
    const fs::path quill = add("quill");
    const fs::path bob = add("bob");
    write_text(quill / "while-down.md", "written with no watch\n");
    write_text(bob / "not-watched.md", "x\n");
    fs::last_write_time(quill / "while-down.md", fs::file_time_type::clock::now() - 1h);

    RunningWatch watch(quick_options({"quill"}));
    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(last_commit_files("quill"), "A\twhile-down.md");
    write_text(bob / "still-not.md", "x\n");
    std::this_thread::sleep_for(800ms);
    watch.stop();
    EXPECT_TRUE(watch.told.commits_of("bob").empty());
    EXPECT_EQ(git_out(bob, {"status", "--porcelain"}), "?? not-watched.md\n?? still-not.md");
}

// Watching every agent takes in one added while the watch runs.
TEST_F(WatchTest, AnAgentAddedMeanwhileIsWatched) {
    add("quill");
    RunningWatch watch(quick_options());
    ASSERT_TRUE(watch.told.wait_for([](const auto& events) { return !events.empty(); }));

    const fs::path carol = add("carol");
    write_text(carol / "hello.md", "hi\n");

    ASSERT_TRUE(watch.told.wait_for_commits("carol", 1));
    EXPECT_EQ(last_commit_files("carol"), "A\thello.md");
}

// One watch per home: a second is refused and names the first; the record goes with the watch.
TEST_F(WatchTest, ASecondWatchOfTheHomeIsRefused) {
    add("quill");
    RunningWatch first(quick_options());
    ASSERT_TRUE(first.told.wait_for([](const auto& events) { return !events.empty(); }));
    const std::optional<WatchRecord> running = running_watch();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->agents.empty());

    WatchStop stop;
    auto second = run_watch(
        quick_options(), [](const WatchEvent&) {}, stop);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "a watch runs on this home already (process " +
                                          std::to_string(running->pid) + ", since " +
                                          running->since + ")");
    first.stop();
    ASSERT_TRUE(first.result() && first.result()->has_value());
    EXPECT_FALSE(running_watch().has_value());
}

TEST_F(WatchTest, AnAgentThatIsNotThereIsRefused) {
    WatchStop stop;
    auto ran = run_watch(
        quick_options({"nobody"}), [](const WatchEvent&) {}, stop);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "no agent nobody");
}

// Where the system's watches run out, the agent's files are looked at regularly instead, and
// what changes is committed all the same; the person is told.
TEST_F(WatchTest, PastTheWatchLimitFilesAreLookedAtInstead) {
#ifdef _WIN32
    GTEST_SKIP() << orv::testing::kOneHandlePerTreeOnWindows;
#endif
    const fs::path quill = add("quill");
    fs::create_directories(quill / "a" / "b");
    WatchOptions options = quick_options({"quill"});
    options.watch_budget = 1;
    RunningWatch watch(options);
    ASSERT_TRUE(watch.told.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const WatchEvent& event) {
            return std::holds_alternative<Notice>(event);
        });
    }));

    write_text(quill / "a" / "b" / "deep.md", "found by a look\n");

    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    EXPECT_EQ(last_commit_files("quill"), "A\ta/b/deep.md");
}

// A stop finishes at once even while the remote hangs: the push under way is ended and records
// nothing, and the commits stay for the next sync.
TEST_F(WatchTest, AStopEndsAHungSyncAndRecordsNothing) {
    enable_sync();
    const fs::path quill = add("quill");
    const owlery::SyncSettings before = owlery::load_sync_settings();
    orv::testing::FakeGit git({{" push ", {"sleep", "60000"}}, {"", orv::testing::pass_to_git()}});
    RunningWatch watch(quick_options());
    write_text(quill / "notes.md", "one\n");
    ASSERT_TRUE(watch.told.wait_for_commits("quill", 1));
    std::this_thread::sleep_for(500ms);  // the push has begun

    const auto started = std::chrono::steady_clock::now();
    watch.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(owlery::load_sync_settings(), before);
    EXPECT_EQ(remote_tip("quill"), "");
}

}  // namespace
}  // namespace orv::watch::testing
