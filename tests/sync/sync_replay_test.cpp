// The sync when the remote moved on: the agent's commits replayed onto the remote's away from its
// worktree, what stays in the worktree, and a conflict no side of a hunk settles.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/replay.hpp>
#include <orv/sync/sync.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/test_home.hpp"
#include "sync/sync_flow_fixture.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using flow::runs_of;
using flow::sync_order;
using flow::SyncFlowTest;
using flow::with_identity;
using flow::words_of;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;
using owlery::SyncSettings;

// A remote that moved on refuses the push; it is fetched then, the agent's commits are replayed
// onto it in a scratch worktree of the sync's own (the agent's worktree never sees a rebase or a
// stash), and the branch is pushed again. The scratch worktree is gone afterwards.
TEST_F(SyncFlowTest, MovedOnRemoteIsReplayedOntoAwayFromWorktree) {
    enable_sync();
    const fs::path worktree = ensure();
    ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "first payload"));
    const fs::path clone = other_clone();
    write_text(clone / "elsewhere.md", "x\n");
    ASSERT_NO_FATAL_FAILURE(push_from(clone, "elsewhere"));
    leave_work_in_progress(worktree);
    orv::testing::LoggingGit git;

    ASSERT_NO_FATAL_FAILURE(commit("test.md", "two\n", "second payload"));

    const std::vector<std::string> runs = git.runs();
    EXPECT_EQ(sync_order(runs), (std::vector<std::string>{"push", "fetch", "push"}));
    EXPECT_EQ(runs_of(runs, "stash"), std::vector<std::string>{});
    const std::vector<std::string> picks = runs_of(runs, "cherry-pick");
    ASSERT_FALSE(picks.empty());
    for (const std::string& pick : picks) {
        // As git's trace gives the directory: with forward slashes, whatever the system.
        EXPECT_TRUE(
            fs::path(words_of(pick).at(1)).generic_string().ends_with("/.replay/a-quill.scratch"))
            << pick;
    }
    EXPECT_FALSE(fs::exists(scratch_dir("a-quill")));
    EXPECT_EQ(git_out(worktree, {"worktree", "list", "--porcelain"}).find(".scratch"),
              std::string::npos);
    expect_work_in_progress_back_and_pushed(worktree);
    EXPECT_EQ(read_text(worktree / "elsewhere.md"), "x\n");
}

TEST_F(SyncFlowTest, MovedOnRemoteIsRebasedOntoAgentWinsConflicts) {
    enable_sync();
    const fs::path worktree = ensure();
    commit("test.md", "line 1\nline 2\nline 3\n", "agent base");
    const fs::path clone = other_clone();
    write_text(clone / "test.md", "line 1\nline 2 from elsewhere\nline 3\n");
    write_text(clone / "other.md", "written elsewhere\n");
    ASSERT_NO_FATAL_FAILURE(push_from(clone, "elsewhere change"));

    commit("test.md", "line 1\nline 2 from the agent\nline 3\n", "agent change");

    const std::string log = remote_log();
    EXPECT_NE(log.find("elsewhere change"), std::string::npos) << log;
    EXPECT_NE(log.find("agent change"), std::string::npos) << log;
    EXPECT_EQ(remote_file("test.md"), "line 1\nline 2 from the agent\nline 3");
    EXPECT_EQ(remote_file("other.md"), "written elsewhere");
    EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), git_out(worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(read_text(worktree / "other.md"), "written elsewhere\n");
    expect_clean_record(owlery::load_sync_settings());
}

// The remote changed a file the agent has uncommitted changes in (or now tracks a file under the
// name of one of the agent's untracked files): the agent's version stays in the worktree exactly
// as it was, uncommitted, nothing is set aside, the branch has the remote's version, and the
// decision kept for the agent names the path.
TEST_F(SyncFlowTest, UncommittedFileRemoteChangedKeepsAgentsVersion) {
    struct Case {
        const char* name;
        std::string elsewhere_file;     // what another machine pushes meanwhile
        std::string elsewhere_content;  // (as the branch will then hold it)
        std::string agents_content;     // what the agent has in the worktree, uncommitted
    };
    const std::vector<Case> cases = {
        // The agent is still editing a line that changed on the remote.
        {"edit conflicts", "notes.md", "a\nb from elsewhere\nc\n", "a\nb from the agent\nc\n"},
        // The remote now tracks a file under the name of one of the agent's untracked files.
        {"untracked file in the way", "idea.txt", "tracked elsewhere\n", "the agent's idea\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv::testing::TestHome home;
        ASSERT_NO_FATAL_FAILURE(sync_to_a_remote_in(home));
        const fs::path worktree = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb\nc\n", "notes"));
        const fs::path clone = clone_into(home.root());
        write_text(clone / c.elsewhere_file, c.elsewhere_content);
        ASSERT_NO_FATAL_FAILURE(push_from(clone, "elsewhere"));
        write_text(worktree / "notes.md", "a\nb from the agent\nc\n");
        write_text(worktree / "idea.txt", "the agent's idea\n");

        ASSERT_NO_FATAL_FAILURE(commit("test.md", "payload\n", "payload"));

        EXPECT_EQ(read_text(worktree / "notes.md"), "a\nb from the agent\nc\n");
        EXPECT_EQ(read_text(worktree / "idea.txt"), "the agent's idea\n");
        EXPECT_EQ(git_out(worktree, {"show", "HEAD:" + c.elsewhere_file}),
                  std::string(base::trim(c.elsewhere_content)));
        EXPECT_EQ(git_out(worktree, {"status", "--porcelain", "--", c.elsewhere_file}),
                  "M " + c.elsewhere_file);
        EXPECT_EQ(git_out(worktree, {"diff", "--cached", "--name-only"}), "");
        EXPECT_FALSE(git_ok(worktree, {"rev-parse", "--verify", "-q", "refs/stash"}));
        EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}),
                  git_out(worktree, {"rev-parse", "HEAD"}));
        const std::optional<ReplayDecision> told = last_replay(worktree);
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->kept_uncommitted, std::vector<std::string>{c.elsewhere_file});
        EXPECT_EQ(told->remote_commit, git_out(worktree, {"rev-parse", "HEAD~1"}));
        expect_clean_record(owlery::load_sync_settings());
    }
}

// A conflict the replay cannot settle leaves the branch and the worktree exactly as they were:
// the sync counts the replay's failure and the push's, and the agent keeps committing.
class UnsettledConflictTest : public SyncFlowTest {
  protected:
    // notes.md committed and pushed, a clone of the remote's branch made, a draft left
    // uncommitted in the worktree.
    void SetUp() override {
        SyncFlowTest::SetUp();
        enable_sync();
        worktree_ = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb\nc\n", "notes"));
        clone_ = other_clone();
    }

    void leave_a_draft() { write_text(worktree_ / "draft.txt", "not yet committed\n"); }

    // After a sync whose replay failed: no rebase in the worktree, HEAD on the branch at the
    // agent's own last commit, the draft where it was and nothing in the stash.
    void expect_left_as_it_was(const std::string& head) {
        const fs::path git_dir = git_out(worktree_, {"rev-parse", "--absolute-git-dir"});
        EXPECT_FALSE(fs::exists(git_dir / "rebase-merge"));
        EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
        EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(read_text(worktree_ / "draft.txt"), "not yet committed\n");
        EXPECT_FALSE(git_ok(worktree_, {"rev-parse", "--verify", "-q", "refs/stash"}));
        EXPECT_FALSE(fs::exists(scratch_dir("a-quill")));
    }

    void sync_again() {
        SyncSettings retry_now = owlery::load_sync_settings();
        retry_now.next_retry_after_ts.reset();
        ASSERT_TRUE(owlery::save_sync_settings(retry_now).has_value());
        sync_after_commit("a-quill", worktree_);
    }

    fs::path worktree_;
    fs::path clone_;
};

// No side of "-X theirs" settles a file deleted on one side and changed on the other. The next
// sync meets the same conflict and leaves everything as it was again; a commit of another file
// goes onto the branch meanwhile, and nothing is counted as an aborted rebase.
TEST_F(UnsettledConflictTest, ConflictLeavesBranchAndWorktreeAsTheyWere) {
    fs::remove(clone_ / "notes.md");
    ASSERT_NO_FATAL_FAILURE(push_from(clone_, "elsewhere"));
    leave_a_draft();

    ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb from the agent\nc\n", "edit"));
    const std::string edit = git_out(worktree_, {"rev-parse", "HEAD"});
    expect_left_as_it_was(edit);
    const SyncSettings failed = owlery::load_sync_settings();
    EXPECT_EQ(failed.consecutive_failures, 2u) << failed.last_failure_reason.value_or("");
    const std::optional<ReplayDecision> told = last_replay(worktree_);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->unsettled, std::vector<std::string>{"notes.md"});
    EXPECT_EQ(told->head, edit);
    EXPECT_EQ(told->remote_commit, git_out(clone_, {"rev-parse", "HEAD"}));
    EXPECT_EQ(read_text(worktree_ / "notes.md"), "a\nb from the agent\nc\n");

    ASSERT_NO_FATAL_FAILURE(sync_again());
    expect_left_as_it_was(edit);
    EXPECT_EQ(owlery::load_sync_settings().recovered_aborts, 0u);

    ASSERT_NO_FATAL_FAILURE(commit("other.md", "more\n", "more"));
    EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD~1"}), edit);
    EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    EXPECT_EQ(read_text(worktree_ / "draft.txt"), "not yet committed\n");
}

// An older version's sync that stopped half-way (by its time limit, say) left its rebase in the
// worktree and the agent's files in the stash. The next commit ends the rebase before it stages
// anything, counts it once, and puts the files back; its own sync then brings the remote in.
TEST_F(UnsettledConflictTest, OlderVersionsStoppedRebaseIsMendedBeforeStaging) {
    write_text(clone_ / "other.md", "elsewhere\n");
    ASSERT_NO_FATAL_FAILURE(push_from(clone_, "elsewhere"));
    // The commit that older version's sync was replaying.
    write_text(worktree_ / "local.md", "committed here\n");
    ASSERT_TRUE(git_ok(worktree_, {"add", "local.md"}));
    ASSERT_TRUE(git_ok(worktree_, with_identity({"commit", "-q", "-m", "local"})));
    leave_a_draft();
    write_text(worktree_ / "notes.md", "a\nb being edited\nc\n");
    ASSERT_TRUE(git_ok(worktree_, {"fetch", "-q", "origin", "a-quill"}));
    ASSERT_TRUE(git_ok(worktree_, with_identity({"stash", "push", "-q", "--include-untracked", "-m",
                                                 "orv-sync:a-quill"})));
    ASSERT_FALSE(git_ok(worktree_, with_identity({"rebase", "-x", "false", "origin/a-quill"})));
    const fs::path git_dir = git_out(worktree_, {"rev-parse", "--absolute-git-dir"});
    ASSERT_TRUE(fs::exists(git_dir / "rebase-merge"));

    ASSERT_NO_FATAL_FAILURE(commit("test.md", "a\nb from the agent\nc\n", "edit"));

    EXPECT_FALSE(fs::exists(git_dir / "rebase-merge"));
    EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    EXPECT_EQ(read_text(worktree_ / "draft.txt"), "not yet committed\n");
    EXPECT_EQ(read_text(worktree_ / "notes.md"), "a\nb being edited\nc\n");
    EXPECT_EQ(git_out(worktree_, {"stash", "list"}), "");
    EXPECT_TRUE(fs::exists(worktree_ / "other.md"));
    EXPECT_EQ(git_out(remote_, {"show", "a-quill:local.md"}), "committed here");
    EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}),
              git_out(worktree_, {"rev-parse", "HEAD"}));
    const SyncSettings settings = owlery::load_sync_settings();
    EXPECT_EQ(settings.recovered_aborts, 1u);
    expect_clean_record(settings);
}

// A person's editor writes one of the agent's uncommitted files while the sync replays (here:
// during the replay, before the worktree follows the branch). The new content stays in the
// worktree; nothing is set aside; the remote's new file comes in.
TEST_F(SyncFlowTest, FileWrittenDuringTheReplayKeepsItsNewContent) {
    enable_sync();
    const fs::path worktree = ensure();
    ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb\nc\n", "notes"));
    const fs::path clone = other_clone();
    write_text(clone / "elsewhere.md", "x\n");
    ASSERT_NO_FATAL_FAILURE(push_from(clone, "elsewhere"));
    write_text(worktree / "notes.md", "a\nthe agent's edit\nc\n");
    write_text(worktree / "draft.txt", "the agent's draft\n");
    {
        // The pick runs, and then a person writes the file; the run ends with the pick's code.
        orv::testing::FakeGit git(
            {{" cherry-pick ",
              {"git", "write", (worktree / "notes.md").string(), "the person wrote this\n"}},
             {"", orv::testing::pass_to_git()}});
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "payload\n", "payload"));
    }

    EXPECT_EQ(read_text(worktree / "notes.md"), "the person wrote this\n");
    EXPECT_EQ(read_text(worktree / "draft.txt"), "the agent's draft\n");
    EXPECT_FALSE(git_ok(worktree, {"rev-parse", "--verify", "-q", "refs/stash"}));
    EXPECT_EQ(read_text(worktree / "elsewhere.md"), "x\n");
    EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), git_out(worktree, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace orv::sync
