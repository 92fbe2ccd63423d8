// What completion offers for commits, commands and an agent's paths, and how the word being typed
// is read: the pieces the bash script shows without deciding anything itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <orv/cli/commands/diff.hpp>
#include <orv/cli/commands/help.hpp>
#include <orv/cli/commands/restore.hpp>
#include <orv/cli/commands/show.hpp>
#include <orv/platform/fs.hpp>
#include "support/files.hpp"
#include "test_command_line.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using Kind = Completion::Kind;
using Words = std::vector<std::string>;
using testing::words_of;

// The test command line with the commands that take commits, and `help`.
struct CommitsCommandLine : testing::TestCommandLine {
    // The setups add to the app the base class has already filled, in this order. That is why the
    // "help " case below lists agent to log first, then restore, diff, show and help.
    CommitsCommandLine() {
        for (const CommandSetup setup : {setup_restore, setup_diff, setup_show, setup_help}) {
            setup(line.app, line);
        }
    }
};

// The home passed in is ignored. Quill has a worktree and two commits; quince is a known agent
// with neither, which gives the cases below an agent with nothing to offer.
CompletionSource stub_source() {
    CompletionSource source;
    source.agents = [](const std::optional<std::string>&) { return Words{"quill", "quince"}; };
    source.worktree = [](const std::optional<std::string>&,
                         const std::string& agent) -> std::optional<fs::path> {
        return agent == "quill" ? std::optional<fs::path>("/h/agents/quill") : std::nullopt;
    };
    source.commits = [](const std::optional<std::string>&, const std::string& agent) {
        std::vector<std::pair<std::string, std::string>> commits;
        if (agent == "quill") {
            commits = {{"9f8e7d6", "second thoughts"}, {"1a2b3c4", "first notes"}};
        }
        return commits;
    };
    return source;
}

TEST(CompleteValuesTest, CommitsCommandsAndPathsByPlace) {
    CommitsCommandLine test;
    // A commit candidate is its short id, a tab and its subject, so one line of the printed answer
    // carries both.
    const Completion both = {
        Kind::Commits, {"9f8e7d6\tsecond thoughts", "1a2b3c4\tfirst notes"}, {}};
    const Completion first = {Kind::Commits, {"1a2b3c4\tfirst notes"}, {}};
    const Completion files = {Kind::Files, {}, "/h/agents/quill"};
    struct Case {
        std::string line;
        Completion expected;
    };
    // A typed "1a" narrows the commits to the one whose id starts so, but a files answer is the
    // same with or without a typed "no": it names the directory and leaves the matching to the
    // caller. Quince still gets the Commits kind with an empty list, while "HEAD:" and an unknown
    // command give a default Completion. After "--", diff takes paths and no longer commits.
    const std::vector<Case> cases = {
        {"restore quill notes.md --at ", both},
        {"restore quill notes.md --at 1a", first},
        {"restore quince notes.md --at ", {Kind::Commits, {}, {}}},
        {"show quill ", both},
        {"show quill HEAD:", {}},
        {"diff quill ", both},
        {"diff quill 1a2b3c4 ", both},
        {"diff quill -- ", files},
        {"diff quill 1a2b3c4 -- no", files},
        {"help ",
         {Kind::Words,
          {"agent", "status", "sync", "commit", "log", "restore", "diff", "show", "help"},
          {}}},
        {"help sync ", {Kind::Words, {"enable", "disable", "now"}, {}}},
        {"help sync e", {Kind::Words, {"enable"}, {}}},
        {"help frob ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complete(test.line, words_of(c.line), stub_source()), c.expected)
            << "'" << c.line << "'";
    }
    EXPECT_EQ(completion_text(both), "commits\n9f8e7d6\tsecond thoughts\n1a2b3c4\tfirst notes\n");
    // Paths go out unquoted, one a line, so the space in "my file.md" does not split it.
    EXPECT_EQ(completion_text({Kind::Paths, {"my file.md", "drafts/"}, {}}),
              "paths\nmy file.md\ndrafts/\n");
}

TEST(CompleteValuesTest, TheTypedWordAsTheShellTakesIt) {
    // An unclosed quote runs to the end of the word, and quoted pieces that touch are joined:
    // 'it''s' gives its. Inside double quotes a backslash is dropped before a quote but kept
    // before b; inside single quotes it is kept, and so is a lone one at the end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},   {"my\\ fi", "my fi"},
        {"'my fi", "my fi"},  {"\"my fi", "my fi"},
        {"'it''s'", "its"},   {"\"a\\\"b\"", "a\"b"},
        {"\"a\\b\"", "a\\b"}, {"'a\\b'", "a\\b"},
        {"dr\\", "dr\\"},     {"", ""},
    };
    for (const auto& [typed, taken] : cases) {
        EXPECT_EQ(shell_unquoted(typed), taken) << typed;
    }
}

// The worktree's own paths: a directory with "/", names as they are, nothing of git's or the
// library's, hidden ones only when asked for, nothing outside.
TEST(CompleteValuesTest, WorktreePathsNeverGitsOrTheLibrarys) {
    orv::testing::TempDir dir;
    const fs::path top = dir.path() / "quill";
    fs::create_directories(top / ".git");
    fs::create_directories(top / "drafts" / "deep");
    // The two info.json files differ by place: the one at the top is left out, the one in drafts
    // is an ordinary file. The file beside the worktree is there for "../out" to miss.
    for (const fs::path& file :
         {top / "my file.md", top / "notes.md", top / "info.json", top / ".hidden",
          top / "drafts" / "plan.md", top / "drafts" / "info.json", dir.path() / "outside.md"}) {
        orv::testing::write_text(file, "x\n");
    }
    struct Case {
        std::string typed;
        Words paths;
    };
    // Results are compared in order. A typed "." brings up .hidden but never .git, and quoting in
    // the typed word is undone before matching, so the names come back plain.
    const std::vector<Case> cases = {
        {"", {"drafts/", "my file.md", "notes.md"}},
        {"my", {"my file.md"}},
        {"my\\ f", {"my file.md"}},
        {"'my f", {"my file.md"}},
        {"dr", {"drafts/"}},
        {"drafts/", {"drafts/deep/", "drafts/info.json", "drafts/plan.md"}},
        {"drafts/p", {"drafts/plan.md"}},
        {".", {".hidden"}},
        {".g", {}},
        {".git/", {}},
        {"../", {}},
        {"../out", {}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worktree_paths(top, c.typed), c.paths) << c.typed;
    }
}

}  // namespace
}  // namespace orv::cli
