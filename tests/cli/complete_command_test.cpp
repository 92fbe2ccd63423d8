// `orv __complete`, the command the shell's completion asks, as the program answers it: out of a
// person's sight, and reading the home without ever making one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::cli_program;
using orv::testing::holds;
using orv::testing::man_page_file;
using orv::testing::read_text;
using orv::testing::TestHome;

struct Answer {
    int code = -1;
    std::string out;
};

// What the program answers `args` with: its exit status and both streams as one text.
Answer answer_of(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = cli_program();
    launch.args = std::move(args);
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value());
    return finished ? Answer{finished->status.code, finished->out + finished->err} : Answer{};
}

TEST(CompleteCommandTest, NoListHelpOrSuggestionShowsIt) {
    TestHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--help-all"}, {"__complet"}}) {
        EXPECT_FALSE(holds(answer_of(args).out, "__complete")) << ::testing::PrintToString(args);
    }
    if (!man_page_file().empty()) {
        EXPECT_FALSE(holds(read_text(man_page_file()), "__complete"));
    }
}

// Asking for agents reads a home; it creates none, not even one the line names.
TEST(CompleteCommandTest, AnswersWithoutMakingAHome) {
    TestHome home;
    const std::string elsewhere = platform::path_to_utf8_lossy(home.root() / "elsewhere");
    struct Case {
        std::vector<std::string> words;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{"sta"}, "words\nstatus\n"},
        {{"status", ""}, "words\n"},
        {{"--home", elsewhere, "commit", "quill", ""}, "words\n"},
        // The line being typed may hold anything, --help-all included.
        {{"--help-all", "st"}, "words\nstatus\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"__complete", "--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const Answer answer = answer_of(args);
        EXPECT_EQ(answer.code, 0) << ::testing::PrintToString(c.words);
        EXPECT_EQ(answer.out, c.answer) << ::testing::PrintToString(c.words);
    }
    EXPECT_FALSE(fs::exists(home.home()));
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace orv::cli
