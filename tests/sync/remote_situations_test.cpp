// What a commit's sync does in each situation another machine can leave the remote's branch in,
// and what it tells: the outcome, the commits brought in, the paths where the agent's side won
// (or that no side settles), and the remote's commit that holds the other side. The agent's draft
// stays in its worktree in every one of them, and the commit id returned is on the branch.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <orv/ops/commit.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/decision.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using ops::SyncAfterCommit;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::with_test_identity;
using orv::testing::write_text;

const std::string kBinary("\x00\x01\x02 base\n", 8);

struct Situation {
    std::string name;
    // What another machine does to the remote's branch (in its clone, before pushing), after the
    // agent's notes.md, pic.bin and old.md were pushed twice.
    std::function<void(const fs::path& clone)> elsewhere;
    // The agent's next commit: what it writes (or deletes, with no content) before committing.
    std::string path;
    std::optional<std::string> content;
    // What comes out.
    SyncAfterCommit outcome;
    std::size_t brought_in = 0;
    std::vector<std::string> agent_won;
    std::vector<std::string> unsettled;
    // The remote's branch afterwards: files and their content (nullopt: the file is not there).
    std::vector<std::pair<std::string, std::optional<std::string>>> remote_files;
};

void commit_in(const fs::path& clone, const std::string& message) {
    ASSERT_TRUE(git_ok(clone, {"add", "-A"}));
    ASSERT_TRUE(git_ok(clone, with_test_identity({"commit", "-q", "-m", message})));
}
void push(const fs::path& clone, bool force = false) {
    std::vector<std::string> args = {"push", "-q"};
    if (force) {
        args.push_back("--force");
    }
    args.insert(args.end(), {"origin", "a-quill"});
    ASSERT_TRUE(git_ok(clone, args));
}
std::function<void(const fs::path&)> writes(std::string file, std::string content) {
    return [=](const fs::path& clone) {
        write_text(clone / file, content);
        commit_in(clone, "elsewhere");
        push(clone);
    };
}

class RemoteSituationTest : public ::testing::TestWithParam<Situation> {
  protected:
    void SetUp() override {
        scenario::init_bare_remote(remote_);
        owlery::SyncSettings settings;
        settings.state = owlery::SyncState::Enabled;
        settings.remote_url = platform::path_to_utf8_lossy(remote_);
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
        auto ensured = tracked::ensure_agent_worktree("quill");
        ASSERT_TRUE(ensured.has_value()) << tracked::debug(ensured.error());
        worktree_ = *ensured;
        write_text(worktree_ / "notes.md", "a\nb\nc\n");
        write_text(worktree_ / "pic.bin", kBinary);
        ASSERT_NO_FATAL_FAILURE(commit({"notes.md", "pic.bin"}));
        write_text(worktree_ / "old.md", "old\n");
        ASSERT_NO_FATAL_FAILURE(commit({"old.md"}));
        ASSERT_TRUE(git_ok(home_.root(),
                           {"clone", "-q", "-b", "a-quill", platform::path_to_utf8_lossy(remote_),
                            platform::path_to_utf8_lossy(clone_)}));
        write_text(worktree_ / "draft.md", "the agent's draft\n");
    }

    ops::CommitOutcome commit(const std::vector<std::string>& paths) {
        auto committed = ops::commit_and_sync("quill", paths, "agent");
        EXPECT_TRUE(committed.has_value()) << tracked::debug(committed.error());
        return committed.value_or(ops::CommitOutcome{});
    }

    std::optional<std::string> remote_file(const std::string& file) const {
        if (!git_ok(remote_, {"cat-file", "-e", "a-quill:" + file})) {
            return std::nullopt;
        }
        return git_out(remote_, {"show", "a-quill:" + file});
    }

    orv::testing::TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
    fs::path clone_ = home_.root() / "other";
    fs::path worktree_;
};

TEST_P(RemoteSituationTest, OutcomeAndToldDecision) {
    const Situation& s = GetParam();
    const std::string agents_tip = git_out(worktree_, {"rev-parse", "HEAD"});
    s.elsewhere(clone_);
    const std::optional<std::string> remote_tip =
        git_ok(remote_, {"rev-parse", "-q", "--verify", "a-quill"})
            ? std::optional<std::string>(git_out(remote_, {"rev-parse", "a-quill"}))
            : std::nullopt;
    if (s.content) {
        write_text(worktree_ / s.path, *s.content);
    } else {
        fs::remove(worktree_ / s.path);
    }

    const ops::CommitOutcome outcome = commit({s.path});

    EXPECT_EQ(outcome.sync, s.outcome)
        << (outcome.sync_error ? git::debug(*outcome.sync_error) : std::string());
    ASSERT_TRUE(outcome.commit.has_value());
    EXPECT_EQ(*outcome.commit, git_out(worktree_, {"rev-parse", "HEAD"}));
    EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    EXPECT_EQ(read_text(worktree_ / "draft.md"), "the agent's draft\n");
    EXPECT_EQ(git_out(worktree_, {"stash", "list"}), "");
    EXPECT_EQ(git_out(worktree_, {"status", "--porcelain", "--untracked-files=no"}), "");
    const bool replay_ran = s.brought_in > 0;
    ASSERT_EQ(outcome.decision.has_value(), replay_ran);
    if (replay_ran) {
        const ReplayDecision& told = *outcome.decision;
        EXPECT_EQ(told.brought_in_count, s.brought_in);
        EXPECT_EQ(told.agent_won, s.agent_won);
        EXPECT_EQ(told.unsettled, s.unsettled);
        EXPECT_EQ(told.kept_uncommitted, std::vector<std::string>{});
        EXPECT_EQ(told.remote_commit, remote_tip.value_or(""));
        EXPECT_EQ(outcome.brought_in(), s.unsettled.empty());
        EXPECT_EQ(last_replay(worktree_), told);
        // The remote's side of every path the agent's side won is in the commit named.
        for (const std::string& path : told.agent_won) {
            EXPECT_TRUE(git_ok(worktree_, {"cat-file", "-e", told.remote_commit + ":" + path}));
        }
    }
    if (s.outcome == SyncAfterCommit::Pushed) {
        EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), *outcome.commit);
        EXPECT_EQ(git_out(worktree_, {"log", "-1", "--format=%s", *outcome.commit}), "agent");
        // Nothing the agent had committed before is lost, whatever the remote's history became.
        EXPECT_TRUE(git_ok(remote_, {"cat-file", "-e", "a-quill:old.md"}));
    } else {
        // Nothing moved: the branch has the agent's new commit on its old history.
        EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD~1"}), agents_tip);
        EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), remote_tip.value_or(""));
        EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 2u);
    }
    for (const auto& [file, content] : s.remote_files) {
        EXPECT_EQ(remote_file(file), content) << file;
    }
}

const Situation kSituations[] = {
    {"no conflict",
     writes("elsewhere.md", "elsewhere\n"),
     "notes.md",
     "a\nb\nc, agent\n",
     SyncAfterCommit::Pushed,
     1,
     {},
     {},
     {{"elsewhere.md", "elsewhere"}, {"notes.md", "a\nb\nc, agent"}}},
    {"a same-line conflict",
     writes("notes.md", "a\nb, remote\nc\n"),
     "notes.md",
     "a\nb, agent\nc\n",
     SyncAfterCommit::Pushed,
     1,
     {"notes.md"},
     {},
     {{"notes.md", "a\nb, agent\nc"}}},
    {"changed here, deleted there",
     [](const fs::path& clone) {
         fs::remove(clone / "notes.md");
         commit_in(clone, "delete");
         push(clone);
     },
     "notes.md",
     "a\nb, agent\nc\n",
     SyncAfterCommit::Failed,
     1,
     {},
     {"notes.md"},
     {{"notes.md", std::nullopt}}},
    {"deleted here, changed there",
     writes("notes.md", "a\nb, remote\nc\n"),
     "notes.md",
     std::nullopt,
     SyncAfterCommit::Failed,
     1,
     {},
     {"notes.md"},
     {{"notes.md", "a\nb, remote\nc"}}},
    {"a rename there against an edit here",
     [](const fs::path& clone) {
         ASSERT_TRUE(git_ok(clone, {"mv", "notes.md", "renamed.md"}));
         commit_in(clone, "rename");
         push(clone);
     },
     "notes.md",
     "a\nb, agent\nc\n",
     SyncAfterCommit::Pushed,
     1,
     {},
     {},
     {{"renamed.md", "a\nb, agent\nc"}, {"notes.md", std::nullopt}}},
    {"a binary file changed on both sides",
     writes("pic.bin", std::string("\x00 remote\n", 9)),
     "pic.bin",
     std::string("\x00 agent\n", 8),
     SyncAfterCommit::Pushed,
     1,
     {"pic.bin"},
     {},
     {{"pic.bin", std::string("\x00 agent", 7)}}},
    {"the remote's history rewritten by a force-push",
     [](const fs::path& clone) {
         ASSERT_TRUE(git_ok(clone, {"reset", "-q", "--hard", "HEAD~1"}));
         write_text(clone / "rewritten.md", "rewritten\n");
         commit_in(clone, "rewritten");
         push(clone, /*force=*/true);
     },
     "notes.md",
     "a\nb\nc, agent\n",
     SyncAfterCommit::Pushed,
     1,
     {},
     {},
     {{"rewritten.md", "rewritten"}, {"old.md", "old"}, {"notes.md", "a\nb\nc, agent"}}},
    {"the branch deleted on the remote",
     [](const fs::path& clone) {
         ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "--delete", "a-quill"}));
     },
     "notes.md",
     "a\nb\nc, agent\n",
     SyncAfterCommit::Pushed,
     0,
     {},
     {},
     {{"notes.md", "a\nb\nc, agent"}}},
};

INSTANTIATE_TEST_SUITE_P(Situations, RemoteSituationTest, ::testing::ValuesIn(kSituations),
                         [](const ::testing::TestParamInfo<Situation>& situation) {
                             std::string name;
                             for (const char c : situation.param.name) {
                                 if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
                                     name += c;
                                 }
                             }
                             return name;
                         });

// `git remote add` writes origin's url, then its refspec, in two steps: another agent's sync can
// meet the url alone (four agents' first syncs at once did), and so does a configuration written
// by hand without a fetch line. The remote's commits still come in and the push lands.
class OriginWithoutRefspecTest : public RemoteSituationTest {};

TEST_F(OriginWithoutRefspecTest, RemoteMovedOnIsStillBroughtIn) {
    ASSERT_TRUE(git_ok(owlery::seed_repo_dir(), {"config", "--unset-all", "remote.origin.fetch"}));
    writes("elsewhere.md", "from elsewhere\n")(clone_);
    write_text(worktree_ / "notes.md", "a\nb\nc\nd\n");

    const ops::CommitOutcome outcome = commit({"notes.md"});

    EXPECT_EQ(outcome.sync, SyncAfterCommit::Pushed)
        << (outcome.sync_error ? git::debug(*outcome.sync_error) : std::string());
    EXPECT_TRUE(outcome.brought_in());
    EXPECT_EQ(read_text(worktree_ / "elsewhere.md"), "from elsewhere\n");
    EXPECT_EQ(remote_file("notes.md"), "a\nb\nc\nd");
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u);
}

// `git worktree add` writes a placeholder HEAD before the real one, and a fetch's check of what it
// received walks every worktree's HEAD: a fetch made while another agent's worktree (or a replay's
// scratch worktree) was being added failed with git's words below, and the sync recorded the
// push's refusal as a failure. The first fetch here meets such an add.
class WorktreeAddedMeanwhileTest : public RemoteSituationTest {};

TEST_F(WorktreeAddedMeanwhileTest, FetchGoesThrough) {
    writes("elsewhere.md", "from elsewhere\n")(clone_);
    write_text(worktree_ / "notes.md", "a\nb\nc\nd\n");
    const orv::testing::FakeGit git(
        {{"fetch",
          {"err", "fatal: bad object worktrees/a-other.scratch/HEAD\n", "err",
           "error: the remote did not send all necessary objects\n", "exit", "128"},
          1,
          1,
          true},
         {"", orv::testing::pass_to_git()}});

    const ops::CommitOutcome outcome = commit({"notes.md"});

    EXPECT_EQ(outcome.sync, SyncAfterCommit::Pushed)
        << (outcome.sync_error ? git::debug(*outcome.sync_error) : std::string());
    EXPECT_EQ(read_text(worktree_ / "elsewhere.md"), "from elsewhere\n");
    EXPECT_EQ(remote_file("notes.md"), "a\nb\nc\nd");
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u);
}

}  // namespace
}  // namespace orv::sync
