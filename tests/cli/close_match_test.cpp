#include <orv/cli/close_match.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_command_line.hpp"

namespace orv::cli {
namespace {

using orv::cli::testing::TestCommandLine;

TEST(NearestNameTest, SuggestsOnlyWhatIsNearEnough) {
    const std::vector<std::string> names = {"agent", "status",  "commit", "sync",
                                            "log",   "restore", "path",   "repair"};
    struct Case {
        std::string word;
        std::string nearest;
    };
    const std::vector<Case> cases = {
        {"stauts", "status"}, {"comit", "commit"}, {"Status", "status"}, {"rest", "restore"},
        {"lgo", "log"},       {"snyc", "sync"},    {"xyzzy", ""},        {"delete", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_name(c.word, names), c.nearest) << c.word;
    }
}

// The command words are the app's own, at the level the line has reached; options and their
// values are stepped over as the parser reads them.
TEST(MisspeltCommandTest, NamesTheCommandMeantAtItsLevel) {
    TestCommandLine test;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> said;
    };
    const std::string status_meant =
        "'stauts' is not an `orv` command; did you mean `orv status`?\nRun `orv --help` for the "
        "list.";
    const std::vector<Case> cases = {
        {{"stauts"}, status_meant},
        // A flag takes no value: the word after it is the command word.
        {{"-q", "stauts"}, status_meant},
        {{"--verbose", "stauts"}, status_meant},
        // An option's value is never taken for a command word, in either form.
        {{"--home", "stauts", "status"}, std::nullopt},
        {{"--home=h", "stauts"}, status_meant},
        // Options of the program fall through to a group's level.
        {{"sync", "--home", "h", "enabel"},
         "'enabel' is not an `orv sync` command; did you mean `orv sync enable`?\nRun `orv sync "
         "--help` for the list."},
        {{"agent", "lst"},
         "'lst' is not an `orv agent` command; did you mean `orv agent list`?\nRun `orv agent "
         "--help` for the list."},
        // Past a command that takes arguments, words are its arguments.
        {{"commit", "stauts", "x", "-m", "y"}, std::nullopt},
        {{"sync", "now", "stauts"}, std::nullopt},
        {{"--", "stauts"}, std::nullopt},
        // The completion's command is a command, but it is never suggested.
        {{"__complete", "--", "x"}, std::nullopt},
        {{"__complet"}, "'__complet' is not an `orv` command\nRun `orv --help` for the list."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(misspelt_command(test.line.app, c.args), c.said)
            << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace orv::cli
