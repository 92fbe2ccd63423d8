// What an older version of the library (or a person) left in an agent's worktree is mended
// before the next commit stages anything: a rebase git's own abort cannot end is undone by the
// library, a detached HEAD goes back onto the branch with the commits made on it, a replay's
// scratch worktree goes, and nothing is ever committed onto a detached HEAD.

#include <orv/sync/mend.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/replay.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::with_test_identity;
using orv::testing::write_text;

// Agent quill with notes.md committed and pushed to a remote on disk, sync on, and a clone of
// the remote's branch another machine pushes from.
class MendTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_in(home_.root())); }

    // The remote and the clone beside the home whose root is `root`.
    void start_in(const fs::path& root) {
        remote_ = root / "remote.git";
        clone_ = root / "other";
        scenario::init_bare_remote(remote_);
        owlery::SyncSettings settings;
        settings.state = owlery::SyncState::Enabled;
        settings.remote_url = platform::path_to_utf8_lossy(remote_);
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
        auto ensured = tracked::ensure_agent_worktree("quill");
        ASSERT_TRUE(ensured.has_value()) << tracked::debug(ensured.error());
        worktree_ = *ensured;
        ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb\nc\n"));
        ASSERT_TRUE(
            git_ok(root, {"clone", "-q", "-b", "a-quill", platform::path_to_utf8_lossy(remote_),
                          platform::path_to_utf8_lossy(clone_)}));
    }

    void commit(const std::string& file, const std::string& content) {
        write_text(worktree_ / file, content);
        auto committed =
            tracked::commit_agent_payload("quill", std::vector<std::string>{file}, file);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    }
    // A commit of the worktree's own, made with plain git as the older version or a person did.
    void plain_commit(const std::string& file, const std::string& content) {
        write_text(worktree_ / file, content);
        ASSERT_TRUE(git_ok(worktree_, {"add", "--", file}));
        ASSERT_TRUE(git_ok(worktree_, with_test_identity({"commit", "-q", "-m", file})));
    }
    void push_elsewhere(const std::string& file, const std::string& content) {
        write_text(clone_ / file, content);
        ASSERT_TRUE(git_ok(clone_, {"add", "-A"}));
        ASSERT_TRUE(git_ok(clone_, with_test_identity({"commit", "-q", "-m", "elsewhere"})));
        ASSERT_TRUE(git_ok(clone_, {"push", "-q", "origin", "a-quill"}));
    }
    fs::path admin() const { return git_out(worktree_, {"rev-parse", "--absolute-git-dir"}); }
    std::string branch_tip() const { return git_out(worktree_, {"rev-parse", "a-quill"}); }
    bool on_branch() const {
        return git_out(worktree_, {"symbolic-ref", "-q", "HEAD"}) == "refs/heads/a-quill";
    }
    bool on_branch_tip(const std::string& file) const {
        return git_ok(worktree_, {"cat-file", "-e", "a-quill:" + file});
    }

    orv::testing::TestHome home_;
    fs::path remote_;
    fs::path clone_;
    fs::path worktree_;
};

// The leftovers an older version's sync could leave, each followed by the agent's next commit:
// it succeeds, lands on the branch and goes out to the remote; HEAD is on the branch; the
// agent's files are in the worktree, none in the stash; a leftover rebase counts once.
TEST_F(MendTest, OlderLeftoversAreMendedAndNextCommitLands) {
    struct Case {
        std::string name;
        std::function<void()> leave;
        std::uint32_t counted;  // recovered_aborts afterwards
        std::vector<std::string> files_on_branch;
    };
    const std::vector<Case> cases = {
        // Killed as the rebase began: its state holds two files, and git's abort fails for good.
        {"a rebase state git cannot abort",
         [this] {
             ASSERT_TRUE(git_ok(worktree_, with_test_identity({"stash", "push", "-q", "-u", "-m",
                                                               "orv-sync:a-quill"})));
             fs::create_directories(admin() / "rebase-merge");
             write_text(admin() / "rebase-merge" / "head-name", "refs/heads/a-quill\n");
             write_text(admin() / "rebase-merge" / "interactive", "");
         },
         1,
         {}},
        // Killed inside a pick: HEAD detached on the remote's commits; an untracked file of the
        // agent's where the abort's reset would write keeps git from aborting.
        {"a pick cut off, the abort refused",
         [this] {
             push_elsewhere("elsewhere.md", "x\n");
             plain_commit("first.md", "first\n");
             plain_commit("second.md", "second\n");
             ASSERT_TRUE(git_ok(worktree_, {"fetch", "-q", "origin", "a-quill"}));
             ASSERT_FALSE(git_ok(worktree_,
                                 with_test_identity({"rebase", "-x", "false", "origin/a-quill"})));
             write_text(worktree_ / "second.md", "written again by the agent\n");
             ASSERT_FALSE(git_ok(worktree_, {"rebase", "--abort"}));
         },
         1,
         {"first.md", "second.md", "elsewhere.md"}},
        // A commit made on the detached HEAD such a rebase left (the older version's commit went
        // there), the rebase's state gone.
        {"a commit on a detached HEAD",
         [this] {
             push_elsewhere("elsewhere.md", "x\n");
             ASSERT_TRUE(git_ok(worktree_, {"fetch", "-q", "origin", "a-quill"}));
             ASSERT_TRUE(git_ok(worktree_, {"checkout", "-q", "--detach", "origin/a-quill"}));
             plain_commit("detached.md", "made on the detached HEAD\n");
         },
         0,
         {"detached.md", "elsewhere.md"}},
        // A replay's scratch worktree a kill left, record and all.
        {"a replay's scratch worktree",
         [this] {
             fs::create_directories(scratch_dir("a-quill").parent_path());
             ASSERT_TRUE(git_ok(owlery::seed_repo_dir(),
                                {"worktree", "add", "-q", "--detach",
                                 platform::path_to_utf8_lossy(scratch_dir("a-quill")), "a-quill"}));
         },
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv::testing::TestHome home;
        ASSERT_NO_FATAL_FAILURE(start_in(home.root()));
        write_text(worktree_ / "draft.md", "the agent's draft\n");
        ASSERT_NO_FATAL_FAILURE(c.leave());

        ASSERT_NO_FATAL_FAILURE(commit("next.md", "next\n"));

        EXPECT_TRUE(on_branch());
        EXPECT_TRUE(on_branch_tip("next.md"));
        for (const std::string& file : c.files_on_branch) {
            EXPECT_TRUE(on_branch_tip(file)) << file;
        }
        EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), branch_tip());
        EXPECT_EQ(read_text(worktree_ / "draft.md"), "the agent's draft\n");
        EXPECT_EQ(git_out(worktree_, {"stash", "list"}), "");
        EXPECT_FALSE(fs::exists(admin() / "rebase-merge"));
        EXPECT_FALSE(fs::exists(scratch_dir("a-quill")));
        EXPECT_EQ(git_out(worktree_, {"worktree", "list", "--porcelain"}).find(".scratch"),
                  std::string::npos);
        EXPECT_EQ(owlery::load_sync_settings().recovered_aborts, c.counted);
        EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u)
            << owlery::load_sync_settings().last_failure_reason.value_or("");

        // Mended once: the next commit finds nothing, and counts nothing.
        ASSERT_NO_FATAL_FAILURE(commit("after.md", "after\n"));
        EXPECT_EQ(owlery::load_sync_settings().recovered_aborts, c.counted);
    }
}

// The agent's own untracked file, written where the abort's reset would have to write, stays as
// the agent wrote it when the library undoes the rebase itself.
TEST_F(MendTest, UndoneRebaseKeepsTheFileThatBlockedTheAbort) {
    push_elsewhere("elsewhere.md", "x\n");
    plain_commit("first.md", "first\n");
    plain_commit("second.md", "second\n");
    ASSERT_TRUE(git_ok(worktree_, {"fetch", "-q", "origin", "a-quill"}));
    ASSERT_FALSE(
        git_ok(worktree_, with_test_identity({"rebase", "-x", "false", "origin/a-quill"})));
    write_text(worktree_ / "second.md", "written again by the agent\n");

    const Mended mended = mend_worktree("a-quill", worktree_);

    EXPECT_EQ(mended.ended_rebases, 1u);
    EXPECT_TRUE(mended.still_wrong.empty()) << ::testing::PrintToString(mended.still_wrong);
    EXPECT_TRUE(on_branch());
    EXPECT_EQ(read_text(worktree_ / "second.md"), "written again by the agent\n");
    EXPECT_EQ(git_out(worktree_, {"show", "HEAD:second.md"}), "second");
    EXPECT_EQ(commit_refusal("a-quill", worktree_), std::nullopt);
}

// A person's `rebase --autostash` left half-way where git cannot abort it: the changes it set
// aside go into the stash instead of being lost with the rebase's state.
TEST_F(MendTest, UndoneRebaseKeepsItsAutostash) {
    write_text(worktree_ / "notes.md", "a\nb being edited\nc\n");
    const std::string autostash = git_out(worktree_, with_test_identity({"stash", "create"}));
    ASSERT_FALSE(autostash.empty());
    ASSERT_TRUE(git_ok(worktree_, {"checkout", "-q", "--", "notes.md"}));
    fs::create_directories(admin() / "rebase-merge");
    write_text(admin() / "rebase-merge" / "head-name", "refs/heads/a-quill\n");
    write_text(admin() / "rebase-merge" / "autostash", autostash + "\n");

    const Mended mended = mend_worktree("a-quill", worktree_);

    EXPECT_EQ(mended.ended_rebases, 1u);
    EXPECT_FALSE(fs::exists(admin() / "rebase-merge"));
    EXPECT_EQ(git_out(worktree_, {"rev-parse", "-q", "--verify", "refs/stash"}), autostash);
}

// What cannot be mended is named, and the commit is refused rather than made onto a detached
// HEAD: here the commit made on the detached HEAD deletes a file the branch has changed since,
// which no side of a hunk settles.
TEST_F(MendTest, CommitIsRefusedWhereHeadCannotGoBackOntoTheBranch) {
    const std::string before = branch_tip();
    ASSERT_TRUE(git_ok(worktree_, {"checkout", "-q", "--detach"}));
    ASSERT_TRUE(git_ok(worktree_, {"rm", "-q", "notes.md"}));
    ASSERT_TRUE(git_ok(worktree_, with_test_identity({"commit", "-q", "-m", "delete"})));
    const std::string detached = git_out(worktree_, {"rev-parse", "HEAD"});
    // The branch moves on meanwhile with notes.md changed (as another machine's commit came in).
    push_elsewhere("notes.md", "a\nb from elsewhere\nc\n");
    ASSERT_TRUE(git_ok(worktree_, {"fetch", "-q", "origin", "a-quill"}));
    ASSERT_TRUE(git_ok(worktree_, {"update-ref", "refs/heads/a-quill",
                                   git_out(worktree_, {"rev-parse", "origin/a-quill"}), before}));
    write_text(worktree_ / "draft.md", "the agent's draft\n");

    write_text(worktree_ / "next.md", "next\n");
    auto committed =
        tracked::commit_agent_payload("quill", std::vector<std::string>{"next.md"}, "next");

    ASSERT_FALSE(committed.has_value());
    EXPECT_NE(tracked::message(committed.error()).find("not on a-quill"), std::string::npos)
        << tracked::message(committed.error());
    EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), detached);
    EXPECT_EQ(read_text(worktree_ / "draft.md"), "the agent's draft\n");
}

}  // namespace
}  // namespace orv::sync
