// Completion as the program answers it: the commands, options and values a line can go on with,
// read from the app the commands' setups build.

#include <orv/cli/completion.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include "test_command_line.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::cli::testing::TestCommandLine;
using Kind = Completion::Kind;
using testing::words_of;

// A home of two agents (only quill has a worktree), and which home each look-up was made in.
struct StubHome {
    std::vector<std::optional<std::string>> homes_read;

    CompletionSource source() {
        CompletionSource source;
        source.agents = [this](const std::optional<std::string>& home) {
            homes_read.push_back(home);
            return std::vector<std::string>{"quill", "quince"};
        };
        source.worktree = [this](const std::optional<std::string>& home,
                                 const std::string& agent) -> std::optional<fs::path> {
            homes_read.push_back(home);
            if (agent != "quill") {
                return std::nullopt;
            }
            return fs::path("/h/agents/quill");
        };
        return source;
    }
};

Completion words(std::vector<std::string> candidates) {
    return {Kind::Words, std::move(candidates), {}};
}

const Completion kNothing = words({});
const Completion kQuillsFiles = {Kind::Files, {}, "/h/agents/quill"};
const Completion kAgents = words({"quill", "quince"});
const Completion kDirectories = {Kind::Directories, {}, {}};

TEST(CompleteTest, OffersWhatTheLineCanGoOnWith) {
    TestCommandLine test;
    struct Case {
        std::string line;
        Completion expected;
    };
    const std::vector<Case> cases = {
        // Command words, without the hidden one.
        {"", words({"agent", "status", "sync", "commit", "log"})},
        {"s", words({"status", "sync"})},
        {"sync ", words({"enable", "disable", "now"})},
        {"sync -q n", words({"now"})},
        {"__", kNothing},
        // Options only once "-" is typed, and only the command's own.
        {"-", words({"-h", "--help", "--home", "-q", "--quiet", "-v", "--verbose"})},
        {"commit -", words({"-h", "--help", "-m", "--message", "--json"})},
        {"commit quill notes.md --", words({"--help", "--message", "--json"})},
        {"status -", words({"-h", "--help", "--json"})},
        {"agent add -", words({"-h", "--help", "--json"})},
        // Arguments by what they are.
        {"status ", kAgents},
        {"status q", kAgents},
        {"status quin", words({"quince"})},
        {"commit quill ", kQuillsFiles},
        {"commit quill notes.md ", kQuillsFiles},  // PATH takes many
        {"commit quince ", kNothing},              // no worktree
        {"log quill ", kQuillsFiles},
        {"log quill notes.md ", kNothing},  // log takes one PATH
        {"sync now quill q", kAgents},      // sync now takes many IDs
        {"agent add ", kNothing},           // a new id
        {"sync enable ", kNothing},
        // Options' values are never arguments, and flags take none.
        {"commit -m ", kNothing},
        {"commit -m quill ", kAgents},
        {"commit --message=x quill ", kQuillsFiles},
        {"log quill -n ", kNothing},
        {"-q status ", kAgents},
        {"status -v ", kAgents},
        {"--home ", kDirectories},
        {"commit --home ", kDirectories},
        // After "--", every word is an argument, a "-" included.
        {"commit -- -", kNothing},
        {"commit -- quill ", kQuillsFiles},
        // Words that name no command lead nowhere.
        {"frob ", kNothing},
        {"status quill ", kNothing},
    };
    for (const Case& c : cases) {
        StubHome home;
        EXPECT_EQ(complete(test.line, words_of(c.line), home.source()), c.expected)
            << "'" << c.line << "'";
    }
}

// The agents offered are those of the home the line names, as the command will use it.
TEST(CompleteTest, ReadsTheHomeTheLineNames) {
    TestCommandLine test;
    const std::map<std::string, std::optional<std::string>> cases = {
        {"status ", std::nullopt},
        {"--home /elsewhere status ", "/elsewhere"},
        {"--home=/elsewhere status ", "/elsewhere"},
        {"status --home /elsewhere q", "/elsewhere"},
        {"commit --home /elsewhere quill ", "/elsewhere"},
    };
    for (const auto& [line, home] : cases) {
        StubHome stub;
        complete(test.line, words_of(line), stub.source());
        ASSERT_EQ(stub.homes_read.size(), 1u) << line;
        EXPECT_EQ(stub.homes_read[0], home) << line;
    }
    // Commands and options need no home: nothing is read for them.
    for (const std::string line : {"", "sync ", "commit -"}) {
        StubHome stub;
        complete(test.line, words_of(line), stub.source());
        EXPECT_TRUE(stub.homes_read.empty()) << line;
    }
}

TEST(CompletionTextTest, KindFirstThenOneALine) {
    EXPECT_EQ(completion_text(words({"quill", "quince"})), "words\nquill\nquince\n");
    EXPECT_EQ(completion_text(kNothing), "words\n");
    EXPECT_EQ(completion_text(kDirectories), "directories\n");
    EXPECT_EQ(completion_text({Kind::Files, {}, "/h/agents/quill"}),
              "files\n" + platform::path_to_utf8_lossy("/h/agents/quill") + "\n");
}

}  // namespace
}  // namespace orv::cli
