// The legacy migration beside live work: an old version still running, or a restored backup, puts
// a flat-layout file back into a home whose agent already works in its worktree; and a migration
// killed half-way. Whatever happens, no content ends up in no object and no file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/migration.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/stderr_capture.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"
#include "support/writer_process.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::write_text;

// The files of the worktree whose names say they are kept legacy files.
std::vector<std::string> kept_files(const fs::path& worktree) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(worktree)) {
        if (owlery::legacy_kept_beside(entry.path().filename().string())) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

struct LiveCase {
    const char* name;
    // What the agent did to its live_context.md before the legacy quill.md came back.
    void (*live)(const fs::path& worktree);
    bool kept;  // the legacy file is kept beside the live one (else it takes its place)
};

// The agent committed once ("committed\n"), then the case's change; then quill.md reappears.
TEST(MigrationBesideLiveWorkTest, UncommittedWorkIsNeverOverwritten) {
    const LiveCase cases[] = {
        {"changed, not committed",
         [](const fs::path& worktree) { write_text(worktree / "live_context.md", "live\n"); },
         true},
        {"changed and staged",
         [](const fs::path& worktree) {
             write_text(worktree / "live_context.md", "live\n");
             ASSERT_TRUE(orv::testing::git_ok(worktree, {"add", "live_context.md"}));
         },
         true},
        {"committed and clean", [](const fs::path&) {}, false},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        auto worktree = ensure_agent_worktree("quill");
        ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
        write_text(*worktree / "live_context.md", "committed\n");
        ASSERT_TRUE(
            commit_agent_payload("quill", std::vector<std::string>{"live_context.md"}, "mine"));
        c.live(*worktree);
        const std::string live = read_text(*worktree / "live_context.md");
        const fs::path legacy = home.home() / "psyches" / "tracked" / "quill.md";
        write_text(legacy, "legacy\n");

        orv::testing::StderrCapture err;
        const auto migrated = migrate_legacy_layout(false);
        ASSERT_TRUE(migrated.has_value()) << debug(migrated.error());

        EXPECT_FALSE(fs::exists(legacy));
        const std::vector<std::string> kept = kept_files(*worktree);
        if (!c.kept) {
            EXPECT_EQ(read_text(*worktree / "live_context.md"), "legacy\n");
            EXPECT_EQ(git_out(*worktree, {"show", "HEAD:live_context.md"}), "legacy");
            EXPECT_TRUE(kept.empty());
            continue;
        }
        // The live file as the agent left it, still not committed; the legacy one beside it,
        // committed, and the run says where it went.
        EXPECT_EQ(read_text(*worktree / "live_context.md"), live);
        EXPECT_EQ(git_out(*worktree, {"show", "HEAD:live_context.md"}), "committed");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].starts_with("live_context.md.legacy-")) << kept[0];
        EXPECT_EQ(read_text(*worktree / kept[0]), "legacy\n");
        EXPECT_EQ(git_out(*worktree, {"show", "HEAD:" + kept[0]}), "legacy");
        EXPECT_NE(err.text().find("kept legacy file " + legacy.string() + " as " +
                                  (*worktree / kept[0]).string()),
                  std::string::npos)
            << err.text();
        EXPECT_NE(git_out(*worktree, {"status", "--porcelain", "--", "live_context.md"}), "");
    }
}

// A legacy file that holds what the live file holds is simply gone: nothing to keep twice.
TEST(MigrationBesideLiveWorkTest, ALegacyFileLikeTheLiveOneIsOnlyRemoved) {
    TestHome home;
    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    write_text(*worktree / "memformat.xml", "<same/>\n");
    const fs::path legacy = home.home() / "psyches" / "tracked" / "quill-memformat.xml";
    write_text(legacy, "<same/>\n");

    ASSERT_TRUE(migrate_legacy_layout(false).has_value());

    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(kept_files(*worktree).empty());
    EXPECT_EQ(read_text(*worktree / "memformat.xml"), "<same/>\n");
}

// A migration whose commit did not happen (a kill, a git that failed) is committed by the next
// call of any kind, however long after.
TEST(MigrationBesideLiveWorkTest, AMigrationCutOffBeforeItsCommitIsCommittedNext) {
    TestHome home;
    ASSERT_TRUE(ensure_tracked_repo().has_value());
    const fs::path tracked = home.home() / "psyches" / "tracked";
    write_text(tracked / "quill.md", "context\n");
    {
        orv::testing::FakeGit git(
            {orv::testing::on_argument("commit", {"err", "fatal: cut off\n", "exit", "1"}),
             {"", orv::testing::pass_to_git()}});
        orv::testing::StderrCapture err;
        ASSERT_TRUE(migrate_legacy_layout(false).has_value());
    }
    ASSERT_FALSE(fs::exists(tracked / "quill.md"));
    ASSERT_TRUE(fs::exists(owlery::home_layout().migration_mark("quill")));

    auto worktree = ensure_agent_worktree("quill");  // any call: its bootstrap migrates
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());

    EXPECT_EQ(git_out(*worktree, {"show", "HEAD:live_context.md"}), "context");
    EXPECT_EQ(git_out(*worktree, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(owlery::home_layout().migration_mark("quill")));
}

// A writer killed at varied moments of the first call on an old home with twenty agents'
// legacy files: the next call brings every file into its agent's branch, and leaves no legacy
// file and no mark.
TEST(MigrationKilledTest, EveryFileIsCommittedAfterAKillAnywhere) {
    if (orv::testing::under_wine()) {
        GTEST_SKIP() << orv::testing::kGitBridgeOutlivesAKilledWriterUnderWine;
    }
    constexpr int kAgents = 20;
    std::mt19937 random(20270102);
    std::uniform_int_distribution<int> delay_ms(10, 450);  // the whole first call takes ~0.5 s
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TestHome home;
        ASSERT_TRUE(ensure_tracked_repo().has_value());
        const fs::path tracked = home.home() / "psyches" / "tracked";
        for (int i = 0; i < kAgents; ++i) {
            const std::string id = "a" + std::to_string(i);
            write_text(tracked / (id + ".md"), id + " context\n");
            write_text(tracked / (id + ".log"), id + " log\n");
        }
        {
            orv::testing::Writer writer({"commit", "late", "x", "1"});
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
            writer.kill();
            (void)writer.finish();
        }

        // The dead writer's hold on the migration's lock can outlast its exit by a moment, and a
        // call that finds the migration busy leaves it to the next: this is the next one.
        ASSERT_TRUE(owlery::lock_migration(std::chrono::seconds(10)).has_value());
        orv::testing::StderrCapture err;
        ASSERT_TRUE(migrate_legacy_layout(false).has_value());
        SCOPED_TRACE(err.text());
        for (int i = 0; i < kAgents; ++i) {
            const std::string id = "a" + std::to_string(i);
            const fs::path worktree = tracked / "agents" / id;
            EXPECT_EQ(git_out(worktree, {"show", "a-" + id + ":live_context.md"}), id + " context");
            EXPECT_EQ(git_out(worktree, {"show", "a-" + id + ":daemon.log"}), id + " log");
            EXPECT_FALSE(fs::exists(tracked / (id + ".md"))) << id;
            EXPECT_FALSE(fs::exists(owlery::home_layout().migration_mark(id))) << id;
        }
    }
}

}  // namespace
}  // namespace orv::tracked
