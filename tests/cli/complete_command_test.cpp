// `orv __complete`, the command the shell's completion asks, as the program answers it: out of a
// person's sight, and reading the home without ever making one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "support/test_env.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

struct Answer {
    int code = -1;
    std::string out;
};

Answer orv(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = ORV_CLI_EXE;
    launch.args = std::move(args);
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value());
    return finished ? Answer{finished->status.code, finished->out + finished->err} : Answer{};
}

bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(CompleteCommandTest, NoListHelpOrSuggestionShowsIt) {
    orv::testing::TestHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--help-all"}, {"__complet"}}) {
        EXPECT_FALSE(holds(orv(args).out, "__complete")) << ::testing::PrintToString(args);
    }
#ifdef ORV_MAN_PAGE
    EXPECT_FALSE(holds(orv::testing::read_text(ORV_MAN_PAGE), "__complete"));
#endif
}

// Asking for agents reads a home; it creates none, not even one the line names.
TEST(CompleteCommandTest, AnswersWithoutMakingAHome) {
    orv::testing::TestHome home;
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
        const Answer answer = orv(args);
        EXPECT_EQ(answer.code, 0) << ::testing::PrintToString(c.words);
        EXPECT_EQ(answer.out, c.answer) << ::testing::PrintToString(c.words);
    }
    EXPECT_FALSE(fs::exists(home.home()));
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace orv::cli
