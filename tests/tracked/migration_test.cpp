/*
 * Drives migrate_legacy_layout over homes that hold flat files such as quill.log and quill.md
 * directly under psyches/tracked, and checks that they end up committed on branch a-quill in
 * agents/quill. The fixture first sets up the seed repository, a test then plants files, and
 * migrate() runs the migration with stderr captured. Outcomes are judged by the returned count,
 * the exact warnings, the files on disk and git's own history. Fake git programs make one chosen
 * command fail, to show that trouble with an agent becomes a warning rather than an error and that
 * its files keep their content on disk.
 */
#include <orv/tracked/migration.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <orv/base/fatal.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using orv::testing::FakeGit;
using orv::testing::git_out;
using orv::testing::kNoSymlinksOnWindows;
using orv::testing::kOnWindows;
using orv::testing::LoggingGit;
using orv::testing::on_argument;
using orv::testing::pass_to_git;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::StderrCapture;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::write_text;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEmDash = "\xE2\x80\x94";

// What one run returned and what it printed. The count is of agents whose files were committed,
// not of files, and an agent whose commit failed is not in it.
struct MigrationRun {
    std::expected<std::uint32_t, TrackedError> result;
    std::string err;
};

// The commit stamp notes once per process when the current directory is no repository (it is
// not, when the tests run outside a checkout); that line is not the migration's.
std::string without_stamp_note(std::string err) {
    // The text has to match the printed line exactly, newline included, or the note stays in and
    // breaks the exact comparisons of err. Erasing the first occurrence is enough for a line
    // printed once per process.
    const std::string note =
        "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";
    if (const auto at = err.find(note); at != std::string::npos) {
        err.erase(at, note.size());
    }
    return err;
}

MigrationRun migrate(bool orphan_recovery) {
    // The capture has to begin before the migration runs, and its text is read while it is still
    // in force.
    StderrCapture stderr_1;
    auto result = migrate_legacy_layout(orphan_recovery);
    return MigrationRun{std::move(result), without_stamp_note(stderr_1.text())};
}

// Commit subjects of a branch, newest first.
std::vector<std::string> subjects(const fs::path& repo, const std::string& branch) {
    std::vector<std::string> lines;
    std::string rest = git_out(repo, {"log", "--format=%s", branch});
    // Each round takes the text up to a newline and erases it together with that newline. With
    // "b\na" the loop pushes "b" and leaves "a", which has no newline after it and is pushed after
    // the loop.
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
        lines.push_back(rest.substr(0, end));
    }
    lines.push_back(rest);
    return lines;
}

class MigrationTest : public ::testing::Test {
  protected:
    // The repository is set up before a test plants anything, so the setup finds no legacy files
    // and the run under test is the one that migrates them.
    void SetUp() override {
        auto repo = ensure_tracked_repo();
        ASSERT_TRUE(repo.has_value()) << debug(repo.error());
    }

    fs::path tracked() const { return home_.home() / "psyches" / "tracked"; }
    fs::path bare() const { return tracked() / "seed"; }
    fs::path worktree(const std::string& id) const { return tracked() / "agents" / id; }

    void legacy(const std::string& name, const std::string& text) const {
        write_text(tracked() / name, text);
    }

    // Files of the newest commit of a branch, in git's order.
    std::string files_of_tip(const std::string& id) const {
        // The blank format suppresses the commit header, leaving just the file names, one to a
        // line.
        return git_out(bare(), {"show", "--name-only", "--format=", "a-" + id});
    }

    // The agents that have a worktree.
    std::string worktree_list() const {
        // Each entry of the porcelain listing starts with a "worktree " line, and the bare
        // repository itself has the first entry.
        return git_out(bare(), {"worktree", "list", "--porcelain"});
    }

    TestHome home_;
};

// ---- the main path ----------------------------------------------------------------------------

struct MessageCase {
    bool orphan_recovery;
    std::string subject;
};

TEST_F(MigrationTest, LegacyFilesBecomeOneCommitInTheAgentsWorktree) {
    const MessageCase cases[] = {
        {false, "migrate: quill " + kEmDash + " import legacy flat layout"},
        {true, "migrate: quill " + kEmDash + " import legacy flat layout (orphan recovery)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // A home of its own for each case: in a shared one the second migration would be committed
        // on top of the first, and the history would hold three subjects instead of two.
        TestHome home;
        ASSERT_TRUE(ensure_tracked_repo().has_value());
        const fs::path tracked = home.home() / "psyches" / "tracked";
        const fs::path wt = tracked / "agents" / "quill";
        write_text(tracked / "quill.log", "log lines\n");
        write_text(tracked / "quill.md", "# context\n");

        const MigrationRun run = migrate(c.orphan_recovery);

        ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
        // Two files but one agent, so the count is 1.
        EXPECT_EQ(*run.result, 1u);
        EXPECT_EQ(run.err, "migrated 1 agents to forked layout\n");
        EXPECT_FALSE(fs::exists(tracked / "quill.log"));
        EXPECT_FALSE(fs::exists(tracked / "quill.md"));

        // The root commit and one migration commit, holding all three files.
        EXPECT_THAT(subjects(wt, "a-quill"), ElementsAre(c.subject, "init: tracked seed"));
        // info.json was not among the legacy files: the run itself puts it in the worktree, and it
        // goes into the same commit as the two that were moved.
        EXPECT_EQ(git_out(wt, {"show", "--name-only", "--format=", "HEAD"}),
                  "daemon.log\ninfo.json\nlive_context.md");
        EXPECT_EQ(git_out(wt, {"show", "HEAD:daemon.log"}), "log lines");
        EXPECT_EQ(git_out(wt, {"show", "HEAD:live_context.md"}), "# context");
        EXPECT_THAT(git_out(wt, {"show", "HEAD:info.json"}), HasSubstr("\"agent_id\":\"quill\""));
        // No output from status means that nothing was left uncommitted or untracked by the move.
        EXPECT_EQ(git_out(wt, {"status", "--porcelain"}), "");
        EXPECT_EQ(git_out(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    }
}

// The nested migrations that the worktree ensure and the commit start return at once, and the
// guard does not outlive the run: the next call on this thread migrates again.
TEST_F(MigrationTest, RunsAgainOnlyWhenThereIsSomethingNew) {
    legacy("quill.md", "first\n");
    const MigrationRun first = migrate(false);
    ASSERT_TRUE(first.result.has_value()) << debug(first.result.error());
    ASSERT_EQ(*first.result, 1u);

    const MigrationRun second = migrate(false);
    ASSERT_TRUE(second.result.has_value()) << debug(second.result.error());
    EXPECT_EQ(*second.result, 0u);
    EXPECT_EQ(second.err, "");
    // The root commit and the first migration: the second run found nothing and added no commit.
    EXPECT_EQ(subjects(worktree("quill"), "a-quill").size(), 2u);

    // A legacy file written again later replaces the migrated one and is committed on top.
    legacy("quill.md", "second\n");
    // The flag changes the commit subject, not the summary line checked below.
    const MigrationRun third = migrate(true);
    ASSERT_TRUE(third.result.has_value()) << debug(third.result.error());
    EXPECT_EQ(*third.result, 1u);
    EXPECT_EQ(third.err, "migrated 1 agents to forked layout\n");
    EXPECT_EQ(git_out(worktree("quill"), {"show", "HEAD:live_context.md"}), "second");
    // info.json was already there: unchanged, so the commit only carries the new context.
    EXPECT_EQ(files_of_tip("quill"), "live_context.md");
    EXPECT_EQ(subjects(worktree("quill"), "a-quill").size(), 3u);
}

TEST_F(MigrationTest, AgentsMigrateInByteOrderWhateverTheListing) {
    // Byte order puts '-' (0x2D) before 'Z' (0x5A), '_' (0x5F) and the lower-case letters (from
    // 0x61). An order that ignores case would put Zed last.
    const std::vector<std::string> in_order = {"-a", "Zed", "_x", "alice", "bob"};
    // Written in reverse, so that a migration following the order of creation would give the wrong
    // sequence.
    for (auto it = in_order.rbegin(); it != in_order.rend(); ++it) {
        legacy(*it + ".log", *it);
    }
    // Has to be in place before the run, since the order of the agents is read from the git
    // commands it logs.
    const LoggingGit git;

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    EXPECT_EQ(*run.result, 5u);
    EXPECT_EQ(run.err, "migrated 5 agents to forked layout\n");
    std::vector<std::string> added;
    const std::string marker = "worktree add ../agents/";
    for (const std::string& call : git.commands()) {
        if (const std::size_t at = call.find(marker); at != std::string::npos) {
            // What follows the marker begins with the agent's id, which ends at the next space:
            // from "worktree add ../agents/bob ..." this takes "bob".
            const std::string rest = call.substr(at + marker.size());
            added.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    EXPECT_EQ(added, in_order);
    for (const std::string& id : in_order) {
        EXPECT_EQ(git_out(worktree(id), {"show", "HEAD:daemon.log"}), id);
    }
}

// ---- what is not a legacy file ----------------------------------------------------------------

TEST_F(MigrationTest, NamesThatAreNoLegacyFilesOfAnAgentAreLeftAlone) {
    const std::string ignored[] = {
        "seed.log",                // reserved
        "agents.md",               // reserved
        "projects-memformat.xml",  // reserved
        "a.b.log",                 // "a.b" is no id
        "quill.log.md",            // "quill.log" is no id
        "-memformat.xml",          // empty stem
        "quill.txt",               // no legacy ending
        "quill.LOG",               // endings are matched exactly
        "q uill.md",               // space
        "\xc3\xa9mile.md",         // non-ASCII letter
        "\xff\xfe.log",            // not valid UTF-8
        ".md",                     // empty stem
    };
    for (const auto& name : ignored) {
        legacy(name, "keep me");
    }
    // The name would suit an agent called dirbot, but a directory alone does not make one: no
    // worktree is created and no warning is given. The next test shows the warning that appears
    // once a real file has made the agent known.
    fs::create_directory(tracked() / "dirbot.md");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.err, "");
    for (const auto& name : ignored) {
        // The content is checked as well as the presence, so a file that was moved away and
        // replaced would not pass.
        EXPECT_EQ(read_text(tracked() / name), "keep me") << name;
    }
    EXPECT_TRUE(fs::is_directory(tracked() / "dirbot.md"));
    // The bare repository's own entry begins at position 0, so a search from position 1 succeeds
    // only if some agent has a worktree too.
    EXPECT_EQ(worktree_list().find("worktree ", 1), std::string::npos) << worktree_list();
}

TEST_F(MigrationTest, DirectoryNamedLikeALegacyFileIsReportedAndLeft) {
    fs::create_directory(tracked() / "quill.log");
    write_text(tracked() / "quill.log" / "inside", "inside");
    // This regular file makes quill an agent to migrate, which is what brings the directory
    // quill.log to the migration's notice.
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    // The skipped directory does not hold back the other file, and the agent still counts as
    // migrated.
    EXPECT_EQ(*run.result, 1u);
    EXPECT_EQ(run.err, "WARNING: skipping non-regular legacy file " +
                           (tracked() / "quill.log").string() +
                           "\nmigrated 1 agents to forked layout\n");
    EXPECT_EQ(files_of_tip("quill"), "info.json\nlive_context.md");
    EXPECT_EQ(read_text(tracked() / "quill.log" / "inside"), "inside");
}

struct LinkCase {
    std::string name;
    bool target_exists;
    // The link's path and a newline are appended when this holds a warning; for the dangling link
    // nothing at all may be printed.
    std::string expected_err;  // after the tracked directory
};

// A link is never followed into the repository. A dangling one counts as absent; with no other
// legacy file the agent gets no worktree at all.
TEST_F(MigrationTest, LinksAreNeverMigrated) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    const LinkCase cases[] = {
        {"dangling", false, ""},
        {"to a file", true, "WARNING: skipping symlinked legacy file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = home_.root() / "elsewhere.log";
        // The cases share the fixture's home, so the target and the link of the case before are
        // cleared first. Removing a symbolic link takes away the link and leaves its target.
        fs::remove(target);
        if (c.target_exists) {
            write_text(target, "not ours");
        }
        const fs::path link = tracked() / "quill.log";
        fs::remove(link);
        fs::create_symlink(target, link);

        const MigrationRun run = migrate(false);

        ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
        EXPECT_EQ(*run.result, 0u);
        EXPECT_EQ(run.err, c.expected_err.empty() ? "" : c.expected_err + link.string() + "\n");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        // With nothing but a link to its name, the agent must not get a worktree.
        EXPECT_FALSE(fs::exists(worktree("quill")));
        if (c.target_exists) {
            // Reading the target directly shows that its content was neither moved nor changed
            // through the link.
            EXPECT_EQ(read_text(target), "not ours");
        }
    }
}

// ---- the ghost .git
// ------------------------------------------------------------------------------

TEST_F(MigrationTest, GhostGitDirectoryIsRemoved) {
    const fs::path ghost = tracked() / ".git";
    // Nested directories with files in them call for a recursive removal; deleting a single empty
    // directory would not do.
    fs::create_directories(ghost / "objects" / "ab");
    write_text(ghost / "HEAD", "ref: refs/heads/master\n");
    write_text(ghost / "objects" / "ab" / "cdef", "x");
    // As git leaves its objects: read-only, which on Windows keeps a file from being deleted.
    fs::permissions(ghost / "objects" / "ab" / "cdef",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    // Removing the ghost directory is reported on stderr but does not count as a migrated agent.
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.err, "tracked: removed Phase 23-era ghost .git/ at " +
                           owlery::git_path_text(ghost) + "\n");
    // Without following links, this checks that no entry of that name is left, not merely that it
    // leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ghost)));
}

// A .git that is a file is nobody's ghost directory: it stays, and the migration goes on.
TEST_F(MigrationTest, GitFileIsKeptWithAWarningAndTheMigrationGoesOn) {
    const fs::path not_ghost = tracked() / ".git";
    write_text(not_ghost, "gitdir: /somewhere\n");
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    EXPECT_EQ(*run.result, 1u);
    // The failed removal is a warning ending in "(continuing)", and the summary after it shows
    // that quill was still migrated in the same run.
    EXPECT_EQ(run.err, "WARNING: failed to remove ghost tracked/.git/ at " +
                           owlery::git_path_text(not_ghost) +
                           ": Not a directory (continuing)\nmigrated 1 agents to forked layout\n");
    EXPECT_EQ(read_text(not_ghost), "gitdir: /somewhere\n");
    EXPECT_EQ(files_of_tip("quill"), "info.json\nlive_context.md");
}

// ---- losing nothing -------------------------------------------------------------------------

// A directory of the destination's name in the worktree defeats both the rename and the copy.
TEST_F(MigrationTest, FileThatCannotBeMovedStaysWhereItWasAndIsReported) {
    // The worktree has to exist before the run, so that the obstacle can be put at the very path
    // where quill.log is to go.
    ASSERT_TRUE(ensure_agent_worktree("quill").has_value());
    fs::create_directories(worktree("quill") / "daemon.log" / "sub");
    legacy("quill.log", "log");
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    EXPECT_EQ(*run.result, 1u);
    // The beginning and the end of the output are matched separately, because the reason between
    // the parentheses is the system's own wording and can differ between platforms.
    EXPECT_THAT(run.err, HasSubstr("WARNING: cannot migrate " + (tracked() / "quill.log").string() +
                                   ": rename failed and copy failed ("));
    EXPECT_THAT(run.err, EndsWith(")\nmigrated 1 agents to forked layout\n"));
    // After the failed move the original is still complete, so its content is not lost. quill.md
    // is moved and committed regardless, which is why the count is 1.
    EXPECT_EQ(read_text(tracked() / "quill.log"), "log");
    EXPECT_FALSE(fs::exists(tracked() / "quill.md"));
    EXPECT_EQ(files_of_tip("quill"), "info.json\nlive_context.md");
}

TEST_F(MigrationTest, FailedCommitLeavesTheMovedFilesInTheWorktree) {
    // The commit alone is made to fail; the second rule hands other calls to the real git, so the
    // worktree is created and the files are moved before the failure.
    FakeGit git({on_argument("commit", {"err", "fatal: simulated commit failure\n", "exit", "1"}),
                 {"", pass_to_git()}});
    legacy("quill.log", "log");
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    // The files have moved, but without a commit the agent is not counted, and no summary line is
    // printed.
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.err,
              "WARNING: migration commit failed for quill: git failed: fatal: simulated commit "
              "failure\n (files moved on disk but not committed)\n");
    // quill.log is gone from the flat layout by now, so the text in the worktree is what keeps the
    // log from being lost.
    EXPECT_EQ(read_text(worktree("quill") / "daemon.log"), "log");
    EXPECT_EQ(read_text(worktree("quill") / "live_context.md"), "context");
    EXPECT_TRUE(fs::exists(worktree("quill") / "info.json"));
    EXPECT_FALSE(fs::exists(tracked() / "quill.log"));
    // The branch still ends at the root commit: the failure left no partial migration in the
    // history.
    EXPECT_EQ(subjects(worktree("quill"), "a-quill"),
              std::vector<std::string>{"init: tracked seed"});
}

TEST_F(MigrationTest, AgentWithoutWorktreeKeepsItsLegacyFiles) {
    // Here the refusal comes one step earlier than in the test above, at the creation of the
    // worktree, before any file has been moved.
    FakeGit git({{"worktree add", {"err", "fatal: simulated refusal\n", "exit", "128"}},
                 {"", pass_to_git()}});
    legacy("quill.log", "log");
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.err,
              "WARNING: cannot create worktree for quill: worktree add failed: fatal: simulated "
              "refusal\n (skipping migration for this agent)\n");
    // Files are moved only once there is a worktree to take them, so both are still where they
    // were.
    EXPECT_EQ(read_text(tracked() / "quill.log"), "log");
    EXPECT_EQ(read_text(tracked() / "quill.md"), "context");
}

// ---- the per-thread guard --------------------------------------------------------------------

// A run that ends in an exception must not leave the migration switched off on this thread.
TEST_F(MigrationTest, GuardIsClearedWhenAnExceptionPassesThrough) {
    {
        // Declared before the environment override and so destroyed after it: ORV_HOME is restored
        // before the directory it points into goes away.
        TempDir dir;
        write_text(dir.path() / "blocker", "a file where a directory should go");
        // The home lies beneath a regular file, so it cannot be created, and the migration throws
        // instead of returning an error.
        ScopedEnv unusable("ORV_HOME", (dir.path() / "blocker" / "home").string());
        EXPECT_THROW((void)migrate_legacy_layout(false), base::FatalError);
    }
    // The block has ended, so ORV_HOME again names the fixture's home, and this file is found
    // there.
    legacy("quill.md", "context");

    const MigrationRun run = migrate(false);

    ASSERT_TRUE(run.result.has_value()) << debug(run.result.error());
    // Same thread as the call that threw: a guard still set would make this run return at once and
    // leave quill.md unmigrated, with a count other than 1.
    EXPECT_EQ(*run.result, 1u);
    EXPECT_EQ(files_of_tip("quill"), "info.json\nlive_context.md");
}

}  // namespace
}  // namespace orv::tracked
