// The bash completion in a real bash, with and without the bash-completion package's helpers: what
// it offers is what the program takes, as the program's own help lists it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "program_run.hpp"
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::bash_completion_file;
using orv::testing::cli_program;
using orv::testing::find_program;
using orv::testing::lines_of;
using orv::testing::TestHome;
using orv::testing::write_text;
using testing::text_of;

constexpr const char* kBashCompletionHelpers = "/usr/share/bash-completion/bash_completion";

// The first word of each entry of a section of CLI11's help ("Options:", "Subcommands:"); a
// description that runs on to the next line is not an entry.
std::vector<std::string> section_entries(const std::string& help, const std::string& heading) {
    std::vector<std::string> entries;
    bool inside = false;
    for (const std::string& line : lines_of(help)) {
        if (line == heading) {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        } else if (inside && line.starts_with("  ") && line[2] != ' ') {
            entries.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return entries;
}

// "-m,--message" gives "-m" and "--message".
std::vector<std::string> option_names(const std::string& help) {
    std::vector<std::string> names;
    for (const std::string& entry : section_entries(help, "Options:")) {
        for (std::size_t start = 0; start <= entry.size();) {
            const std::size_t comma = std::min(entry.find(',', start), entry.size());
            names.push_back(entry.substr(start, comma - start));
            start = comma + 1;
        }
    }
    return names;
}

class BashCompletionTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!find_program("bash")) {
            GTEST_SKIP() << "no bash here";
        }
        if (GetParam() && !fs::exists(kBashCompletionHelpers)) {
            GTEST_SKIP() << "the bash-completion package is not installed";
        }
        for (const std::string id : {"quill", "quince"}) {
            ASSERT_EQ(orv({"agent", "add", id}).status.code, 0);
        }
        write_text(worktree("quill") / "notes.md", "n\n");
        fs::create_directories(worktree("quill") / "drafts");
        write_text(worktree("quill") / "drafts" / "plan.md", "p\n");
        write_text(script_,
                   "PATH=\"$BIN:$PATH\"\n"
                   "if [ -n \"$HELPERS\" ]; then . \"$HELPERS\"; fi\n"
                   ". \"$COMPLETION\"\n"
                   "mapfile -t COMP_WORDS <<< \"$WORDS\"\n"
                   "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                   "COMP_LINE=\"${COMP_WORDS[*]}\"\n"
                   "COMP_POINT=${#COMP_LINE}\n"
                   "_orv\n"
                   "if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n");
    }

    fs::path worktree(const std::string& id) const {
        return home_.home() / "psyches" / "tracked" / "agents" / id;
    }

    platform::Finished orv(std::vector<std::string> args) {
        platform::LaunchSpec launch;
        launch.program = cli_program();
        launch.args = std::move(args);
        launch.extra_env = {{"COLUMNS", "100"}};
        auto finished = platform::run_to_end(launch);
        EXPECT_TRUE(finished.has_value());
        return finished ? *finished : platform::Finished{};
    }

    std::string help(const std::string& command) {
        std::vector<std::string> args;
        for (std::size_t start = 0; start < command.size();) {
            const std::size_t end = std::min(command.find(' ', start), command.size());
            args.push_back(command.substr(start, end - start));
            start = end + 1;
        }
        args.push_back("--help");
        const platform::Finished run = orv(args);
        EXPECT_EQ(run.status.code, 0) << command;
        return run.out;
    }

    // What bash offers for the last word of `line`, as typed after "orv " (a line that ends in a
    // blank completes a word not begun yet).
    std::vector<std::string> offered(const std::string& line) {
        std::string words = "orv\n";  // one a line, as COMP_WORDS holds them
        for (const char c : line) {
            words += c == ' ' ? '\n' : c;
        }
        platform::LaunchSpec launch;
        launch.program = "bash";
        launch.args = {text_of(script_)};
        launch.extra_env = {
            {"BIN", text_of(fs::path(cli_program()).parent_path())},
            {"COMPLETION", bash_completion_file()},
            {"HELPERS", GetParam() ? kBashCompletionHelpers : ""},
            {"WORDS", words},
            // Nothing of the person's own shell set-up is read.
            {"BASH_ENV", ""},
            {"BASH_COMPLETION_USER_FILE", text_of(home_.root() / "none")},
        };
        auto finished = platform::run_to_end(launch);
        EXPECT_TRUE(finished.has_value());
        if (!finished) {
            return {};
        }
        EXPECT_EQ(finished->status.code, 0) << line << "\n" << finished->err;
        EXPECT_EQ(finished->err, "") << line;
        return lines_of(finished->out);
    }

    TestHome home_;
    fs::path script_ = home_.root() / "complete.sh";
};

TEST_P(BashCompletionTest, OffersExactlyWhatTheHelpLists) {
    const std::string program = help("");
    const std::vector<std::string> commands = section_entries(program, "Subcommands:");
    ASSERT_FALSE(commands.empty()) << program;
    EXPECT_EQ(offered(""), commands);
    // `orv --help-all` is told of in the help's closing lines rather than listed.
    std::vector<std::string> options = option_names(program);
    options.insert(options.begin(), "--help-all");
    EXPECT_EQ(offered("-"), options);

    for (const std::string& command : commands) {
        const std::string own = help(command);
        const std::vector<std::string> subcommands = section_entries(own, "Subcommands:");
        EXPECT_EQ(offered(command + " -"), option_names(own)) << command;
        if (!subcommands.empty()) {
            EXPECT_EQ(offered(command + " "), subcommands) << command;
        }
        for (const std::string& sub : subcommands) {
            EXPECT_EQ(offered(command + " " + sub + " -"), option_names(help(command + " " + sub)))
                << command << " " << sub;
        }
    }
}

// Options come only after a "-", and they are the command's own wherever on its line: commit
// takes neither --at nor -n, and path takes only --json.
TEST_P(BashCompletionTest, EachCommandOffersOnlyItsOwnOptions) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(offered("commit quill notes.md -"),
              (Words{"-h", "--help", "-m", "--message", "--json"}));
    EXPECT_EQ(offered("restore quill notes.md --"), (Words{"--help", "--at", "--force", "--json"}));
    EXPECT_EQ(offered("path "), (Words{"quill", "quince"}));
    EXPECT_EQ(offered("path -"), (Words{"-h", "--help", "--json"}));
    EXPECT_EQ(offered("status -v "), (Words{"quill", "quince"}));
}

TEST_P(BashCompletionTest, OffersAgentsTheirFilesAndDirectories) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(offered("commit qu"), (Words{"quill", "quince"}));
    EXPECT_EQ(offered("commit quill no"), Words{"notes.md"});
    // A directory goes on with a "/" (readline then adds no blank after it).
    EXPECT_EQ(offered("commit quill dr"), Words{"drafts/"});
    EXPECT_EQ(offered("log quill notes.md "), Words{});
    EXPECT_EQ(offered("commit nobody no"), Words{});
    EXPECT_EQ(offered("sync enable "), Words{});
    EXPECT_EQ(offered("commit quill -m "), Words{});

    // The home named on the line is the one read.
    const std::string elsewhere = text_of(home_.root() / "elsewhere");
    ASSERT_EQ(orv({"--home", elsewhere, "agent", "add", "wren"}).status.code, 0);
    EXPECT_EQ(offered("--home " + elsewhere + " status "), Words{"wren"});
    EXPECT_EQ(offered("--home " + text_of(home_.root() / "elsew")), Words{elsewhere});
}

INSTANTIATE_TEST_SUITE_P(Shells, BashCompletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& shell) {
                             return shell.param ? "WithBashCompletion" : "PlainBash";
                         });

}  // namespace
}  // namespace orv::cli
