// The commands that read an agent's content and take an agent away, as people and scripts run
// them: `orv diff`, `orv show`, `orv log --stat`/`-p`, `orv status ID`'s files, `orv agent
// remove`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/platform/fs.hpp>
#include "common/sync_fixtures.hpp"
#include "program_run.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;
using testing::holds;
using testing::lines_of;
using testing::orv;
using testing::ProgramRun;
using testing::text_of;

// Each test starts with a home of its own holding two agents, quill and bob, both added by running
// the program. Tests then write straight into a worktree, run orv, and compare its exit status,
// output, errors and JSON with exact expected text. Git is asked directly for full commit ids, so
// the ids orv reports are checked against another source.
class ContentCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string id : {"quill", "bob"}) {
            const ProgramRun added = orv({"agent", "add", id});
            // A fatal failure here keeps the test body from running, so no test goes on without
            // its agents.
            ASSERT_EQ(added.code, 0) << added.err;
        }
    }
    // The path is put together without asking whether it exists, so it can also be used to check
    // that a removed worktree is gone.
    fs::path worktree(const std::string& id = "quill") const {
        return home_.home() / "psyches" / "tracked" / "agents" / id;
    }
    // Replaces the whole file, making its directories first, commits that one path through orv and
    // returns the full id of HEAD. A failed commit is reported but does not stop the test; the id
    // returned is then that of the commit before it.
    std::string commit(const std::string& file, const std::string& text, const std::string& message,
                       const std::string& id = "quill") {
        const fs::path path = worktree(id) / platform::path_from_utf8(file);
        fs::create_directories(path.parent_path());
        write_text(path, text);
        const ProgramRun committed = orv({"commit", id, file, "-m", message});
        EXPECT_EQ(committed.code, 0) << committed.err;
        return git_out(worktree(id), {"rev-parse", "HEAD"});
    }

    orv::testing::TestHome home_;
};

TEST_F(ContentCommandsTest, DiffShowsWhatChanged) {
    // Three states of one file follow: "one" and "two" committed, "three" only in the worktree.
    // Each diff below is told apart by which two of them it shows.
    const std::string one = commit("notes.md", "one\n", "first");
    const std::string two = commit("notes.md", "two\n", "second");
    write_text(worktree() / "notes.md", "three\n");
    write_text(worktree() / "draft.md", "not added\n");

    // With no commit named, the last commit is compared with the worktree: two becomes three. The
    // untracked draft.md takes no part.
    const ProgramRun now = orv({"diff", "quill"});
    ASSERT_EQ(now.code, 0) << now.err;
    EXPECT_TRUE(now.out.starts_with("diff --git a/notes.md b/notes.md\nindex ")) << now.out;
    EXPECT_TRUE(now.out.ends_with("--- a/notes.md\n+++ b/notes.md\n@@ -1 +1 @@\n-two\n+three\n"))
        << now.out;
    EXPECT_FALSE(holds(now.out, "draft.md"));
    EXPECT_EQ(orv({"diff", "quill", "--stat"}).out,
              " notes.md | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n");
    // Two commits are compared with each other, so the "three" in the worktree does not appear. A
    // seven-character id is enough to name the first.
    EXPECT_TRUE(holds(orv({"diff", "quill", one.substr(0, 7), "HEAD", "--", "notes.md"}).out,
                      "@@ -1 +1 @@\n-one\n+two\n"));
    // One commit is compared with the worktree, skipping what lies between: HEAD~1 holds "one", so
    // the change is from one to three.
    EXPECT_TRUE(holds(orv({"diff", "quill", "HEAD~1"}).out, "-one\n+three\n"));
    // An untracked file has no difference to show, and the answer says so in words instead of
    // printing nothing.
    EXPECT_EQ(orv({"diff", "quill", "HEAD", "--", "draft.md"}).out, "no changes\n");

    const ProgramRun json = orv({"diff", "quill", "HEAD~1", "HEAD", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["schema"], 1);
    EXPECT_EQ(parsed["id"], "quill");
    EXPECT_EQ(parsed["from"]["commit"], one);
    EXPECT_EQ(parsed["to"]["commit"], two);
    EXPECT_EQ(parsed["files"],
              nlohmann::json::parse(R"([{"path": "notes.md", "added": 1, "removed": 1}])"));
    EXPECT_TRUE(parsed["patch"].get<std::string>().ends_with("-one\n+two\n"));
    // "to" is null when the right-hand side is the worktree, which has no commit id to give.
    EXPECT_TRUE(nlohmann::json::parse(orv({"diff", "quill", "--json"}).out)["to"].is_null());
}

TEST_F(ContentCommandsTest, ShowGivesACommitOrAFileAtIt) {
    // The text ends in a blank line on purpose: output trimmed anywhere on the way would fail the
    // comparison below.
    const std::string one = commit("notes.md", "one\n\n", "first");
    commit("drafts/plan.md", "plan\n", "a plan");
    commit("notes.md", "two\n", "second");

    // The file's bytes exactly, for a redirection: the last blank line included.
    const ProgramRun file = orv({"show", "quill", one.substr(0, 7) + ":notes.md"});
    ASSERT_EQ(file.code, 0) << file.err;
    EXPECT_EQ(file.out, "one\n\n");
    // A directory at a commit is listed by its entries' names, directories with a "/" at the end.
    // An empty path after the colon means the top of the tree.
    EXPECT_EQ(orv({"show", "quill", "HEAD:drafts"}).out, "plan.md\n");
    EXPECT_EQ(orv({"show", "quill", "HEAD:"}).out, "drafts/\nnotes.md\n");

    const ProgramRun shown = orv({"show", "quill", "HEAD"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    const std::string head = git_out(worktree(), {"rev-parse", "HEAD"});
    EXPECT_TRUE(shown.out.starts_with("commit " + head + "\nDate:   ")) << shown.out;
    EXPECT_TRUE(holds(shown.out, "\n\n    second\n\n    Machine: ")) << shown.out;
    // The commit replaces two lines, "one" and a blank one, with "two": one insertion and two
    // deletions, hence 3 and "+--".
    EXPECT_TRUE(holds(shown.out,
                      " notes.md | 3 +--\n 1 file changed, 1 insertion(+), 2 "
                      "deletions(-)\n\ndiff --git a/notes.md b/notes.md\n"))
        << shown.out;
    EXPECT_FALSE(holds(orv({"show", "quill", "HEAD", "--stat"}).out, "diff --git"));

    // Two commits came after the first, so HEAD~2 is the first one. The JSON gives its full id,
    // not the name that was typed.
    const auto json =
        nlohmann::json::parse(orv({"show", "quill", "HEAD~2:notes.md", "--json"}).out);
    EXPECT_EQ(json["id"], "quill");
    EXPECT_EQ(json["commit"], one);
    EXPECT_EQ(json["path"], "notes.md");
    EXPECT_EQ(json["kind"], "file");
    EXPECT_EQ(json["content"], "one\n\n");
    EXPECT_EQ(json["binary"], false);
    const auto commit_json = nlohmann::json::parse(orv({"show", "quill", "HEAD", "--json"}).out);
    EXPECT_EQ(commit_json["subject"], "second");
    EXPECT_EQ(commit_json["files"][0]["path"], "notes.md");
}

TEST_F(ContentCommandsTest, LogWithStatPatchAndCounts) {
    commit("notes.md", "one\n", "first");
    commit("notes.md", "two\nmore\n", "second");
    const std::vector<std::string> stat = lines_of(orv({"log", "quill", "--stat"}).out);
    // Second takes four lines: its heading, the file, the totals and a blank line. First takes
    // three, with no blank line at the end. The count must hold before the lines are indexed
    // below.
    ASSERT_EQ(stat.size(), 7u) << ::testing::PrintToString(stat);
    EXPECT_TRUE(holds(stat[0], "  second  (in ")) << stat[0];
    EXPECT_EQ(stat[1], " notes.md | 3 ++-");
    EXPECT_EQ(stat[2], " 1 file changed, 2 insertions(+), 1 deletion(-)");
    EXPECT_EQ(stat[3], "");
    EXPECT_TRUE(holds(stat[4], "  first  (in ")) << stat[4];

    // The limit of one keeps the newest commit, so neither the subject nor the patch of the first
    // may show.
    const std::string patch = orv({"log", "quill", "-p", "-n", "1"}).out;
    EXPECT_TRUE(holds(patch, "\n\ndiff --git a/notes.md b/notes.md\n")) << patch;
    EXPECT_TRUE(patch.ends_with("-one\n+two\n+more\n")) << patch;
    EXPECT_FALSE(holds(patch, "first"));

    // -n as git reads it: none for 0, all for a negative count.
    EXPECT_EQ(orv({"log", "quill", "-n", "0"}).out, "");
    // Without --stat or -p a commit takes one line, so two lines mean both commits.
    EXPECT_EQ(lines_of(orv({"log", "quill", "-n", "-1"}).out).size(), 2u);
    const auto json = nlohmann::json::parse(orv({"log", "quill", "--stat", "--json"}).out);
    EXPECT_EQ(json["id"], "quill");
    // Commits are listed newest first: entry 0 is second, which added "two" and "more". A patch
    // member is there only when a patch was asked for.
    EXPECT_EQ(json["commits"][0]["files"][0]["added"], 2);
    EXPECT_FALSE(json["commits"][0].contains("patch"));
}

// What cannot be had is said in orv's terms, with the next step, and changes nothing.
TEST_F(ContentCommandsTest, RefusalsSayWhatAndWhatNext) {
    commit("notes.md", "one\n", "first");
    // Bob's commit is one that can be found but is not in quill's history. It must be refused in
    // other words, and with another code, than deadbeef, which names no commit.
    const std::string bobs = commit("bob.md", "b\n", "bob's", "bob");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{"diff", "quill", "--", "../bob/bob.md"},
         "orv: ../bob/bob.md is not a file of quill's worktree. Name files relative to `orv path "
         "quill`, without \"..\" out of it or into .git.\n",
         "outside-worktree"},
        {{"show", "quill", "deadbeef:notes.md"},
         "orv: no commit deadbeef in quill's history. `orv log quill` lists its commits.\n",
         "unknown-commit"},
        {{"show", "quill", bobs.substr(0, 10)},
         "orv: " + bobs.substr(0, 10) +
             " is a commit, but not one of quill's. `orv log quill` lists its commits.\n",
         "not-in-history"},
        {{"show", "quill", "HEAD:gone.md"},
         "orv: gone.md did not exist at HEAD. `orv log quill gone.md` lists the commits that "
         "changed it.\n",
         "not-at-commit"},
        {{"log", "quill", "../x"},
         "orv: ../x is not a file of quill's worktree. Name files relative to `orv path quill`, "
         "without \"..\" out of it or into .git.\n",
         "outside-worktree"},
        {{"diff", "nobody"}, "orv: no agent nobody (agents: bob, quill)\n", "unknown-agent"},
        {{"commit", "quill", "nothere.md", "-m", "x"},
         "orv: nothere.md is not in quill's worktree, nor in its last commit. Paths are relative "
         "to `orv path quill`; `orv status quill` lists the files that changed.\n",
         "missing-file"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = orv(c.args);
        EXPECT_EQ(run.code, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> json_args = c.args;
        // The option goes right after the command's name, not at the end: in the first case the
        // words after "--" are paths, and --json would be read as one of them.
        json_args.insert(json_args.begin() + 1, "--json");
        const ProgramRun json = orv(json_args);
        EXPECT_EQ(json.code, 1) << ::testing::PrintToString(json_args);
        EXPECT_EQ(json.err, "");
        const auto parsed = nlohmann::json::parse(json.out);
        EXPECT_EQ(parsed["schema"], 1);
        EXPECT_EQ(parsed["error"]["code"], c.code) << ::testing::PrintToString(c.args);
        // The JSON message is the same sentence a person reads, without the "orv: " before it and
        // the line end after it, so the two forms cannot drift apart.
        EXPECT_EQ("orv: " + parsed["error"]["message"].get<std::string>() + "\n", c.err);
    }
}

TEST_F(ContentCommandsTest, StatusOfAnAgentListsItsFiles) {
    commit("notes.md", "one\n", "first");
    commit("old.md", "old\n", "old");
    // One change of each kind: an edit, a deletion and a new file. The untracked file is counted
    // apart from the two uncommitted ones and listed after them, though its name sorts first.
    write_text(worktree() / "notes.md", "changed\n");
    fs::remove(worktree() / "old.md");
    write_text(worktree() / "my draft.md", "new\n");
    const ProgramRun status = orv({"status", "quill"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(holds(status.out,
                      "  changes:      2 uncommitted, 1 untracked\n"
                      "                modified:     notes.md\n"
                      "                deleted:      old.md\n"
                      "                untracked:    my draft.md\n"))
        << status.out;
    const auto json = nlohmann::json::parse(orv({"status", "quill", "--json"}).out);
    EXPECT_EQ(json["agents"][0]["files"], nlohmann::json::parse(R"([
        {"path": "notes.md", "change": "modified"},
        {"path": "old.md", "change": "deleted"},
        {"path": "my draft.md", "change": "untracked"}])"));
    // Without the agent's details, its files are not looked at.
    EXPECT_TRUE(
        nlohmann::json::parse(orv({"status", "--json"}).out)["agents"][0]["files"].is_null());
}

// What is said of the remote is what the last sync saw, and status says so.
TEST_F(ContentCommandsTest, TheRemotesStateIsAsOfTheLastSync) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    // Sync is enabled before the commit, so the commit itself reaches the remote and status finds
    // the branch up to date with no `orv sync now` in between.
    ASSERT_EQ(orv({"sync", "enable", text_of(remote)}).code, 0);
    commit("notes.md", "one\n", "first");
    const ProgramRun status = orv({"status", "quill"}, {{"TZ", "UTC"}});
    // The time that follows "as of the last sync, " varies from run to run, so the text before it
    // and after it is looked for separately.
    EXPECT_TRUE(holds(status.out,
                      "  remote:       up to date with origin/a-quill\n"
                      "                as of the last sync, "))
        << status.out;
    EXPECT_TRUE(holds(status.out, " (`orv sync now quill` looks again)\n")) << status.out;
    const auto json = nlohmann::json::parse(orv({"status", "quill", "--json"}).out);
    EXPECT_TRUE(json["agents"][0]["remote"]["as_of_ts"].is_string()) << json.dump();
}

// The worktree goes, the history stays and reads as before; nothing that was not committed is
// lost unasked, and the remote's branch is never touched.
TEST_F(ContentCommandsTest, AgentRemoveKeepsTheHistory) {
    commit("notes.md", "one\n", "first");
    // One untracked file is enough for the removal to be refused. The refusal names it, and the
    // file must still be there afterwards.
    write_text(worktree() / "draft.md", "unsaved\n");
    const ProgramRun refused = orv({"agent", "remove", "quill"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "orv: quill holds work nobody committed: draft.md (untracked). Commit what you want "
              "to keep (`orv commit quill PATH... -m MESSAGE`), or add --force to lose it.\n");
    EXPECT_EQ(read_text(worktree() / "draft.md"), "unsaved\n");

    const ProgramRun removed = orv({"agent", "remove", "quill", "--force"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "removed agent quill: its worktree is gone; its branch a-quill keeps its history "
              "(`orv log quill`), and `orv agent add quill` brings it back\n");
    EXPECT_FALSE(fs::exists(worktree()));
    EXPECT_EQ(orv({"agent", "list"}).out, "bob\n");
    // Log and show read the kept branch, so they still answer for quill with its worktree gone and
    // its name off the list.
    EXPECT_EQ(lines_of(orv({"log", "quill"}).out).size(), 1u);
    EXPECT_EQ(orv({"show", "quill", "HEAD:notes.md"}).out, "one\n");
    // Committing needs the worktree, so it is refused, but not as for an unknown agent: the
    // message says where the history is and how to bring quill back.
    const ProgramRun commit_refused = orv({"commit", "quill", "notes.md", "-m", "x"});
    EXPECT_EQ(commit_refused.code, 1);
    EXPECT_EQ(commit_refused.err,
              "orv: quill was removed; its branch a-quill still holds its history (`orv log "
              "quill`). `orv agent add quill` brings it back on that branch.\n");
    // Repair must take the missing worktree as meant and not make it again.
    EXPECT_EQ(orv({"repair"}).code, 0);
    EXPECT_FALSE(fs::exists(worktree()));

    // Adding the agent again checks out the branch that was kept, so the committed notes.md is
    // back.
    ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
    EXPECT_EQ(read_text(worktree() / "notes.md"), "one\n");

    const auto json = nlohmann::json::parse(
        orv({"agent", "remove", "quill", "--delete-branch", "--force", "--json"}).out);
    EXPECT_EQ(json["id"], "quill");
    EXPECT_EQ(json["worktree_removed"], true);
    EXPECT_EQ(json["branch_deleted"], true);
    // With the branch deleted too there is no history left to read, so the log that worked after
    // the first removal now fails.
    EXPECT_EQ(orv({"log", "quill"}).code, 1);
}

}  // namespace
}  // namespace orv::cli
