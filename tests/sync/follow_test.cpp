// Moving an agent's branch under its worktree: the index and files follow in one step, every
// uncommitted change of the agent's stays exactly as it was, and whatever a kill cut off, the
// next call finishes (or, where the branch never moved, drops) the move.

#include <orv/sync/follow.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/decision.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::with_test_identity;
using orv::testing::write_text;

// The branch at `old_` holds keep.md, edit.md, gone.md and dir/inner.md; `new_` (made on top of
// it, as a remote's commit would be) changes edit.md and dir/inner.md, deletes gone.md and adds
// new.md and fresh/x.md. The worktree is back at `old_`, clean.
class FollowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ensured = tracked::ensure_agent_worktree("quill");
        ASSERT_TRUE(ensured.has_value()) << tracked::debug(ensured.error());
        worktree_ = *ensured;
        fs::create_directories(worktree_ / "dir");
        write_text(worktree_ / "keep.md", "keep\n");
        write_text(worktree_ / "edit.md", "edit\n");
        write_text(worktree_ / "gone.md", "gone\n");
        write_text(worktree_ / "dir" / "inner.md", "inner\n");
        old_ = commit_all("old");
        write_text(worktree_ / "edit.md", "edit, remote\n");
        write_text(worktree_ / "dir" / "inner.md", "inner, remote\n");
        fs::remove(worktree_ / "gone.md");
        write_text(worktree_ / "new.md", "new, remote\n");
        fs::create_directories(worktree_ / "fresh");
        write_text(worktree_ / "fresh" / "x.md", "x, remote\n");
        new_ = commit_all("new");
        ASSERT_TRUE(git_ok(worktree_, {"reset", "-q", "--hard", old_}));
        ASSERT_EQ(git_out(worktree_, {"status", "--porcelain"}), "");
    }

    std::string commit_all(const std::string& message) {
        EXPECT_TRUE(git_ok(worktree_, {"add", "-A"}));
        EXPECT_TRUE(git_ok(worktree_, with_test_identity({"commit", "-q", "-m", message})));
        return git_out(worktree_, {"rev-parse", "HEAD"});
    }

    BranchMove the_move() const { return BranchMove{"a-quill", old_, new_, std::nullopt}; }

    fs::path journal() const { return *git::git_dir_of(worktree_) / "orv-branch-move.json"; }

    // The worktree's files as text (absent: nullopt), for the paths the cases look at.
    std::map<std::string, std::optional<std::string>> files() const {
        std::map<std::string, std::optional<std::string>> found;
        for (const char* path : {"keep.md", "edit.md", "gone.md", "new.md", "dir/inner.md",
                                 "fresh/x.md", "fresh", "u.md"}) {
            const fs::path file = worktree_ / path;
            std::error_code ec;
            found[path] = fs::is_regular_file(fs::symlink_status(file, ec))
                              ? std::optional<std::string>(read_text(file))
                              : std::nullopt;
        }
        return found;
    }
    // What `new_` holds, the worktree's files following it.
    static std::map<std::string, std::optional<std::string>> new_files() {
        return {{"keep.md", "keep\n"},
                {"edit.md", "edit, remote\n"},
                {"gone.md", std::nullopt},
                {"new.md", "new, remote\n"},
                {"dir/inner.md", "inner, remote\n"},
                {"fresh/x.md", "x, remote\n"},
                {"fresh", std::nullopt},
                {"u.md", std::nullopt}};
    }
    // Paths whose index entry differs from `new_`: only what the agent staged itself.
    std::string staged_against_new() const {
        return git_out(worktree_, {"diff", "--cached", "--name-only", new_, "--"});
    }
    void expect_on_branch_at_new() const {
        EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
        EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), new_);
        EXPECT_FALSE(fs::exists(journal()));
    }

    orv::testing::TestHome home_;
    fs::path worktree_;
    std::string old_;
    std::string new_;
};

// Each of the agent's uncommitted changes among the paths the move changes stays as it was; the
// index takes the new commit's entries except where the agent staged something itself; paths
// the agent did not touch follow the new commit.
TEST_F(FollowTest, AgentsChangesStayAndTheRestFollows) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::map<std::string, std::optional<std::string>> differing;  // from new_files()
        std::vector<std::string> kept;
        std::string staged;  // staged_against_new()
    };
    const auto put = [](const std::string& path, const std::string& text) {
        return [=](const fs::path& worktree) { write_text(worktree / path, text); };
    };
    const std::vector<Case> cases = {
        {"nothing uncommitted", [](const fs::path&) {}, {}, {}, ""},
        {"an edit of a file the remote changed",
         put("edit.md", "edit, agent\n"),
         {{"edit.md", "edit, agent\n"}},
         {"edit.md"},
         ""},
        {"a staged edit of a file the remote changed",
         [](const fs::path& worktree) {
             write_text(worktree / "edit.md", "edit, staged\n");
             EXPECT_TRUE(git_ok(worktree, {"add", "edit.md"}));
         },
         {{"edit.md", "edit, staged\n"}},
         {"edit.md"},
         "edit.md"},
        {"an untracked file where the remote adds one",
         put("new.md", "new, agent\n"),
         {{"new.md", "new, agent\n"}},
         {"new.md"},
         ""},
        {"an edit of a file the remote deleted",
         put("gone.md", "gone, agent\n"),
         {{"gone.md", "gone, agent\n"}},
         {"gone.md"},
         ""},
        {"a file the remote changed, deleted here",
         [](const fs::path& worktree) { fs::remove(worktree / "edit.md"); },
         {{"edit.md", std::nullopt}},
         {"edit.md"},
         ""},
        {"an untracked file where the remote needs a directory",
         put("fresh", "agent's file\n"),
         {{"fresh", "agent's file\n"}, {"fresh/x.md", std::nullopt}},
         {"fresh/x.md"},
         ""},
        {"an edit the remote did not touch, and an untracked file",
         [](const fs::path& worktree) {
             write_text(worktree / "keep.md", "keep, agent\n");
             write_text(worktree / "u.md", "untracked\n");
         },
         {{"keep.md", "keep, agent\n"}, {"u.md", "untracked\n"}},
         {},
         ""},
        {"a file only touched, its content as committed",
         [](const fs::path& worktree) {
             fs::last_write_time(worktree / "edit.md",
                                 fs::last_write_time(worktree / "edit.md") + std::chrono::hours(1));
         },
         {},
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(git_ok(worktree_, {"reset", "-q", "--hard", old_}));
        ASSERT_TRUE(git_ok(worktree_, {"clean", "-q", "-fdx", "--", "."}));
        c.change(worktree_);

        auto kept = move_branch(worktree_, the_move());

        ASSERT_TRUE(kept.has_value()) << git::debug(kept.error());
        EXPECT_EQ(*kept, c.kept);
        std::map<std::string, std::optional<std::string>> expected = new_files();
        for (const auto& [path, text] : c.differing) {
            expected[path] = text;
        }
        EXPECT_EQ(files(), expected);
        EXPECT_EQ(staged_against_new(), c.staged);
        expect_on_branch_at_new();
    }
}

// The move checks where the branch is: moved meanwhile (by a person's commit, say), it stays
// where it is, and so does everything else.
TEST_F(FollowTest, BranchThatMovedMeanwhileIsLeftAlone) {
    write_text(worktree_ / "edit.md", "edit, agent\n");
    BranchMove stale = the_move();
    stale.from = new_;  // not where the branch is

    auto moved = move_branch(worktree_, stale);

    EXPECT_FALSE(moved.has_value());
    EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), old_);
    EXPECT_EQ(read_text(worktree_ / "edit.md"), "edit, agent\n");
    EXPECT_FALSE(fs::exists(journal()));
}

// A kill at each point of a move, as it leaves the worktree: the next call finds the journal and
// either drops it (the branch never moved) or finishes the work from where it stopped. The
// agent's own change and untracked file are as they were either way.
TEST_F(FollowTest, MoveCutOffAnywhereIsFinishedOrDropped) {
    struct Case {
        std::string name;
        bool branch_moved;
        // What the killed read-tree had already done to the files (before its index was written).
        std::function<void(const fs::path&)> files_written;
    };
    const std::vector<Case> cases = {
        {"before the branch moved", false, [](const fs::path&) {}},
        {"after the branch moved", true, [](const fs::path&) {}},
        {"inside the merge, some files written", true,
         [](const fs::path& worktree) {
             write_text(worktree / "dir" / "inner.md", "inner, remote\n");
             fs::remove(worktree / "gone.md");
             fs::create_directories(worktree / "fresh");
             write_text(worktree / "fresh" / "x.md", "x, remote\n");
         }},
        {"after the merge, before the index caught up", true,
         [](const fs::path& worktree) {
             // What the merge writes to the paths the agent did not touch, all of it.
             write_text(worktree / "dir" / "inner.md", "inner, remote\n");
             fs::remove(worktree / "gone.md");
             fs::create_directories(worktree / "fresh");
             write_text(worktree / "fresh" / "x.md", "x, remote\n");
             write_text(worktree / "new.md", "new, remote\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(git_ok(worktree_, {"reset", "-q", "--hard", old_}));
        ASSERT_TRUE(git_ok(worktree_, {"clean", "-q", "-fdx", "--", "."}));
        write_text(worktree_ / "edit.md", "edit, agent\n");
        write_text(worktree_ / "u.md", "untracked\n");
        ReplayDecision decision;
        decision.remote_commit = new_;
        decision.head = new_;
        BranchMove move = the_move();
        move.decision = decision;
        write_text(journal(), move_json(move));
        if (c.branch_moved) {
            ASSERT_TRUE(git_ok(worktree_, {"update-ref", "refs/heads/a-quill", new_, old_}));
        }
        c.files_written(worktree_);
        ASSERT_TRUE(has_cut_off_move(worktree_));

        const CutOffOutcome finished = finish_cut_off_move(worktree_);

        EXPECT_FALSE(has_cut_off_move(worktree_));
        EXPECT_EQ(read_text(worktree_ / "edit.md"), "edit, agent\n");
        EXPECT_EQ(read_text(worktree_ / "u.md"), "untracked\n");
        EXPECT_EQ(git_out(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
        if (!c.branch_moved) {
            EXPECT_EQ(finished.state, CutOffMove::Dropped);
            EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), old_);
            EXPECT_EQ(git_out(worktree_, {"status", "--porcelain"}), "M edit.md\n?? u.md");
            continue;
        }
        EXPECT_EQ(finished.state, CutOffMove::Finished);
        std::map<std::string, std::optional<std::string>> expected = new_files();
        expected["edit.md"] = "edit, agent\n";
        expected["u.md"] = "untracked\n";
        EXPECT_EQ(files(), expected);
        EXPECT_EQ(staged_against_new(), "");
        expect_on_branch_at_new();
        // The decision is kept once the worktree has followed, naming only the agent's path.
        const std::optional<ReplayDecision> kept = last_replay(worktree_);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->kept_uncommitted, std::vector<std::string>{"edit.md"});
    }
}

// A git run of the move that fails (ended at its limit, say) leaves the old state or the new:
// before the branch moved, nothing has changed and there is nothing to finish; after it, the
// journal stays and the next call finishes the move.
TEST_F(FollowTest, FailedStepLeavesOldOrNewState) {
    struct Case {
        std::string name;
        std::string failing;  // the run that fails, as its arguments hold it
        bool branch_moves;
    };
    const std::vector<Case> cases = {
        {"the branch's update", " update-ref ", false},
        {"the merge", " read-tree -m ", true},
        {"the index's catching up", " update-index -z --index-info", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(git_ok(worktree_, {"reset", "-q", "--hard", old_}));
        ASSERT_TRUE(git_ok(worktree_, {"clean", "-q", "-fdx", "--", "."}));
        write_text(worktree_ / "edit.md", "edit, agent\n");
        {
            // Every run of that kind fails: the merge is tried more than once.
            orv::testing::FakeGit git({{c.failing, {"err", "fatal: cut off\n", "exit", "128"}},
                                       {"", orv::testing::pass_to_git()}});
            EXPECT_FALSE(move_branch(worktree_, the_move()).has_value());
        }
        EXPECT_EQ(read_text(worktree_ / "edit.md"), "edit, agent\n");
        EXPECT_EQ(has_cut_off_move(worktree_), c.branch_moves);
        EXPECT_EQ(git_out(worktree_, {"rev-parse", "HEAD"}), c.branch_moves ? new_ : old_);

        (void)finish_cut_off_move(worktree_);

        EXPECT_FALSE(has_cut_off_move(worktree_));
        if (c.branch_moves) {
            std::map<std::string, std::optional<std::string>> expected = new_files();
            expected["edit.md"] = "edit, agent\n";
            EXPECT_EQ(files(), expected);
            EXPECT_EQ(staged_against_new(), "");
            expect_on_branch_at_new();
        } else {
            EXPECT_EQ(git_out(worktree_, {"status", "--porcelain"}), "M edit.md");
        }
    }
}

TEST(FollowJournalTest, ReadsBackWhatItWroteAndNothingElse) {
    ReplayDecision decision;
    decision.time = "2026-01-02T03:04:05Z";
    decision.remote_commit = std::string(40, 'a');
    decision.head = std::string(40, 'b');
    decision.brought_in_count = 2;
    decision.brought_in = {std::string(40, 'c'), std::string(40, 'd')};
    decision.agent_won = {"notes.md", "dir/\xc3\xa9t\xc3\xa9.md"};
    const BranchMove move{"a-quill", std::string(40, 'e'), std::string(40, 'f'), decision};
    EXPECT_EQ(move_from_json(move_json(move)), move);
    const BranchMove plain{"a-quill", "1", "2", std::nullopt};
    EXPECT_EQ(move_from_json(move_json(plain)), plain);
    for (const std::string damaged :
         {"", "{", "[]", "{\"branch\":\"a-quill\",\"from\":\"1\"}",
          "{\"branch\":\"a-quill\",\"from\":\"1\",\"to\":2}",
          "{\"branch\":\"a-quill\",\"from\":\"1\",\"to\":\"2\",\"decision\":{\"time\":1}}"}) {
        EXPECT_EQ(move_from_json(damaged), std::nullopt) << damaged;
    }
    EXPECT_EQ(decision_from_json(decision_json(decision)), decision);
}

}  // namespace
}  // namespace orv::sync
