// The tools' own outcomes, called as `tools/call` calls them, on a home of the test's own: what
// counts as a failure of a call (what the command line ends with status 1) and what does not (a
// commit whose sync failed), and the words of each failure.

#include <orv/mcp/tool_table.hpp>

#include <orv/mcp/schema.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/ops/commit.hpp>
#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::mcp {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_out;
using orv::testing::write_text;

// Gives each test a home with one agent, quill, whose history starts with a single commit of
// notes.md. Tests change files with write(), run a tool with call() and judge the JSON that comes
// back: isError tells whether the call failed, content holds the words, structuredContent the
// data.
class ToolCallTest : public ::testing::Test {
  protected:
    // The agent must exist before its worktree can be written to and committed in. The commit's id
    // is taken with at(), which throws on a missing key, so a setup whose commit gives no id ends
    // here and the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(ops::add_agent("quill").has_value());
        write("notes.md", "first\n");
        first_ = call("commit", {{"paths", {"notes.md"}}, {"message", "first"}})
                     .at("structuredContent")
                     .at("commit")
                     .get<std::string>();
    }

    // Looks the tool up by name and runs it for quill. The name has to be one find_tool knows,
    // since the tool is used straight after the check.
    Json call(std::string_view name, const Json& arguments) {
        const Tool* tool = find_tool(name);
        EXPECT_NE(tool, nullptr) << name;
        Json result = call_result(*tool, agent_, arguments, features_of("2025-11-25"));
        // What a result holds is what the tool's listing promises.
        if (!result.at("isError").get<bool>()) {
            // Only a success is held to the schema: a failure may come without structuredContent,
            // and at() would throw on it.
            EXPECT_EQ(schema_mismatch(tool->output_schema, result.at("structuredContent")),
                      std::nullopt)
                << name << " " << result.at("structuredContent");
        }
        return result;
    }

    static std::string text(const Json& result) {
        return result.at("content").at(0).at("text").get<std::string>();
    }

    void write(const std::string& name, const std::string& text) {
        write_text(worktree_ / name, text);
    }

    // Has to stay the first member: worktree_ is worked out from home_layout() while the fixture
    // is being built, and by then the test's own home must be in place.
    orv::testing::TestHome home_;
    ServedAgent agent_{tracked::agent_id("quill").value()};
    fs::path worktree_ = owlery::home_layout().agent("quill");
    // Id of the commit made in SetUp, the fixed point that later tests restore, show and diff
    // from.
    std::string first_;
};

TEST_F(ToolCallTest, CommitsADeletedFileAsDeleted) {
    // The path given to commit no longer exists on disk, yet it is still a valid thing to commit:
    // the deletion itself is recorded. HEAD~1 lists notes.md and HEAD lists nothing.
    fs::remove(worktree_ / "notes.md");
    const Json result = call("commit", {{"paths", {"notes.md"}}, {"message", "gone"}});
    ASSERT_EQ(result.at("isError"), false) << text(result);
    EXPECT_EQ(git_out(worktree_, {"ls-tree", "--name-only", "HEAD~1"}), "notes.md");
    EXPECT_EQ(git_out(worktree_, {"ls-tree", "--name-only", "HEAD"}), "");
}

TEST_F(ToolCallTest, ASyncThatFailsIsNoFailureOfTheCommit) {
    // A path where no repository is: an ordinary failure, tried again after the back-off.
    ASSERT_TRUE(ops::enable_sync(owlery::git_path_text(home_.root() / "unmounted")).has_value());
    write("notes.md", "second\n");
    const Json result = call("commit", {{"paths", {"notes.md"}}, {"message", "second"}});
    ASSERT_EQ(result.at("isError"), false) << text(result);
    // The sync has its own outcome inside the commit's result, so a caller can tell "committed,
    // not pushed" from "not committed" while isError stays false.
    const Json& sync = result.at("structuredContent").at("sync");
    EXPECT_EQ(sync.at("outcome"), "failed");
    EXPECT_TRUE(sync.at("reason").is_string());
    EXPECT_NE(text(result).find("committed, but not synced"), std::string::npos) << text(result);
}

TEST_F(ToolCallTest, SyncNowThatDoesNotPushFailsInWords) {
    const Json off = call("sync_now", Json::object());
    EXPECT_EQ(off.at("isError"), true);
    // rfind with position 0 can match only at the very start, so this checks how the text begins,
    // not merely that the words occur.
    EXPECT_EQ(text(off).rfind("nothing synced: sync is off", 0), 0U) << text(off);

    ASSERT_TRUE(ops::enable_sync(owlery::git_path_text(home_.root() / "unmounted")).has_value());
    const Json failed = call("sync_now", Json::object());
    EXPECT_EQ(failed.at("isError"), true);
    EXPECT_EQ(text(failed).rfind("not synced: ", 0), 0U) << text(failed);
    EXPECT_FALSE(failed.contains("structuredContent"));
}

TEST_F(ToolCallTest, RestoreRefusesInTheToolsTerms) {
    write("notes.md", "second\n");
    // Gives the history a second commit, so notes.md at first_ ("first") differs from notes.md at
    // HEAD ("second").
    call("commit", {{"paths", {"notes.md"}}, {"message", "second"}});
    struct Case {
        Json arguments;
        std::string words;
    };
    // The last case passes a commit that looks like a git option. It must be taken as the name of
    // a commit nobody made and be refused in the same words as no-such-commit.
    const std::vector<Case> cases = {
        {{{"path", "notes.md"}, {"commit", "no-such-commit"}},
         "no commit no-such-commit in quill's history; `log`"},
        {{{"path", "never.md"}, {"commit", first_}}, "never.md did not exist at " + first_},
        {{{"path", "notes.md"}, {"commit", "--all"}}, "no commit --all in quill's history"},
    };
    for (const Case& c : cases) {
        const Json result = call("restore", c.arguments);
        EXPECT_EQ(result.at("isError"), true) << c.arguments;
        EXPECT_NE(text(result).find(c.words), std::string::npos) << text(result);
    }
    // The file already holds what HEAD has, so there is nothing to record. That is a success with
    // a null commit, not a failure.
    const Json same = call("restore", {{"path", "notes.md"}, {"commit", "HEAD"}});
    EXPECT_EQ(same.at("isError"), false) << text(same);
    EXPECT_TRUE(same.at("structuredContent").at("commit").is_null());
    EXPECT_EQ(text(same), "notes.md is already as it was at HEAD; nothing to commit\n");
}

TEST_F(ToolCallTest, LogSaysWhenNoCommitChangedAFile) {
    // A path the history never held is not an error for log: the list is empty and the text says
    // so.
    const Json none = call("log", {{"path", "other.md"}});
    EXPECT_EQ(none.at("isError"), false);
    EXPECT_EQ(text(none), "no commit changed other.md\n");
    EXPECT_TRUE(none.at("structuredContent").at("commits").empty());
}

TEST_F(ToolCallTest, ShowSaysWhatItCannotShowAsText) {
    // The length is given because the bytes include NULs: built from the literal alone, the string
    // would end at the first one, after 4 bytes instead of 7.
    write("image.bin", std::string("\x89PNG\0\0\x01", 7));
    fs::create_directories(worktree_ / "drafts");
    write("drafts/plan.md", "plan\n");
    call("commit", {{"paths", {"image.bin", "drafts/plan.md"}}, {"message", "more"}});
    const Json binary = call("show", {{"commit", "HEAD"}, {"path", "image.bin"}});
    ASSERT_EQ(binary.at("isError"), false) << text(binary);
    EXPECT_EQ(binary.at("structuredContent").at("binary"), true);
    EXPECT_TRUE(binary.at("structuredContent").at("content").is_null());
    EXPECT_EQ(binary.at("structuredContent").at("size"), 7);
    EXPECT_NE(text(binary).find("a binary file of 7 bytes"), std::string::npos) << text(binary);
    const Json directory = call("show", {{"commit", "HEAD"}, {"path", "drafts"}});
    // Entries of a directory are named relative to it: plan.md, not drafts/plan.md.
    EXPECT_EQ(text(directory), "plan.md\n");
    EXPECT_EQ(directory.at("structuredContent").at("kind"), "directory");
}

TEST_F(ToolCallTest, ShowAndDiffRefuseInTheToolsTerms) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string words;
    };
    // The cases cover a commit that does not exist, a file added to no commit, a path leaving the
    // worktree and a path into git's own directory. Only a telling part of each message is
    // compared, so the rest of the wording may change.
    const std::vector<Case> cases = {
        {"show", {{"commit", "nope"}, {"path", "notes.md"}}, "no commit nope in quill's history"},
        {"show", {{"commit", first_}, {"path", "later.md"}}, "later.md did not exist at"},
        {"show", {{"commit", "HEAD"}, {"path", "../bob/notes.md"}}, "climbs out"},
        {"diff", {{"from", "nope"}}, "no commit nope in quill's history; `log`"},
        {"diff", {{"paths", {".git/HEAD"}}}, ".git"},
    };
    for (const Case& c : cases) {
        const Json result = call(c.tool, c.arguments);
        EXPECT_EQ(result.at("isError"), true) << c.tool << " " << c.arguments;
        EXPECT_NE(text(result).find(c.words), std::string::npos) << text(result);
    }
}

TEST_F(ToolCallTest, AFileTooLargeForOneResultIsRefused) {
    // One byte more than 1 MiB: 1024 * 1024 + 1 = 1048577, the very number the refusal has to
    // quote.
    write("big.txt", std::string(1024 * 1024 + 1, 'x'));
    call("commit", {{"paths", {"big.txt"}}, {"message", "big"}});
    const Json shown = call("show", {{"commit", "HEAD"}, {"path", "big.txt"}});
    EXPECT_EQ(shown.at("isError"), true);
    EXPECT_NE(text(shown).find("1048577 bytes"), std::string::npos) << text(shown);
    // The patch from first_ would have to hold the whole big file, so it is refused as well, and
    // the message names the argument that gets round it. Asking for counts alone then succeeds.
    const Json patch = call("diff", {{"from", first_}});
    EXPECT_EQ(patch.at("isError"), true);
    EXPECT_NE(text(patch).find("\"patch\": false"), std::string::npos) << text(patch);
    const Json counts = call("diff", {{"from", first_}, {"patch", false}});
    ASSERT_EQ(counts.at("isError"), false) << text(counts);
    // The file is a single line without a newline at its end, which git still counts as one added
    // line.
    EXPECT_EQ(text(counts), "big.txt +1 -0\n");
}

}  // namespace
}  // namespace orv::mcp
