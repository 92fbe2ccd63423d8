// What only a terminal shows, on a real pseudo-terminal: the pager, colour, and bash's completion
// as a person types it. Off a terminal the output stays plain and nothing pages.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::PseudoTerminal;
using orv::testing::read_text;
using orv::testing::write_script;
using orv::testing::write_text;
using testing::holds;
using testing::orv;
using testing::ProgramRun;
using testing::text_of;

constexpr const char* kBashCompletionHelpers = "/usr/share/bash-completion/bash_completion";

class TerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
        write_text(worktree() / "notes.md", "one\n");
        ASSERT_EQ(orv({"commit", "quill", "notes.md", "-m", "first notes"}).code, 0);
        write_text(worktree() / "notes.md", "two\n");
        ASSERT_EQ(orv({"commit", "quill", "notes.md", "-m", "second thoughts"}).code, 0);
        write_text(worktree() / "notes.md", "three\n");
        // A pager that writes down what it was given, whether its output is a terminal and the
        // LESS it was started with.
        write_script(pager_, "cat > '" + text_of(paged_) + "'\n[ -t 1 ] && echo tty >> '" +
                                 text_of(paged_) + "'\necho \"LESS=$LESS\" >> '" + text_of(paged_) +
                                 "'\n");
    }
    fs::path worktree() const { return home_.home() / "psyches" / "tracked" / "agents" / "quill"; }

    // orv on a terminal of its own, with these variables (and without the `unset` ones); what
    // it showed once it ended.
    ProgramRun on_terminal(std::vector<std::string> args, PseudoTerminal::Env env,
                           const std::vector<std::string>& unset = {}) {
        args.insert(args.begin(), orv::testing::cli_program());
        if (std::none_of(env.begin(), env.end(),
                         [](const auto& set) { return set.first == "TERM"; })) {
            env.emplace_back("TERM", "xterm");
        }
        auto terminal = PseudoTerminal::start(args, env, unset);
        EXPECT_NE(terminal, nullptr);
        if (!terminal) {
            return {};
        }
        const int code = terminal->wait_for_exit();
        return {code, terminal->shown(), ""};
    }
    std::string pager_command() const { return text_of(pager_); }

    orv::testing::TestHome home_;
    fs::path pager_ = home_.root() / "pager.sh";
    fs::path paged_ = home_.root() / "paged.txt";
};

// The person's pager takes long output on a terminal: ORV_PAGER, else PAGER; never for a
// script (--json), when turned off, or off a terminal.
TEST_F(TerminalTest, LongOutputGoesThroughThePager) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        PseudoTerminal::Env env;
        std::string paged;  // what the pager got; empty: no pager ran
    };
    const std::string log_line = "  second thoughts  (in ";
    const std::vector<Case> cases = {
        {"ORV_PAGER",
         {"log", "quill"},
         {{"ORV_PAGER", pager_command()}, {"PAGER", "false"}},
         log_line},
        // Set to empty text, ORV_PAGER turns paging off, whatever PAGER says.
        {"ORV_PAGER empty", {"log", "quill"}, {{"ORV_PAGER", ""}, {"PAGER", pager_command()}}, ""},
        {"PAGER", {"diff", "quill"}, {{"PAGER", pager_command()}}, "+three"},
        {"show", {"show", "quill", "HEAD~1:notes.md"}, {{"ORV_PAGER", pager_command()}}, "one\n"},
        {"--no-pager", {"log", "quill", "--no-pager"}, {{"ORV_PAGER", pager_command()}}, ""},
        {"--json", {"log", "quill", "--json"}, {{"ORV_PAGER", pager_command()}}, ""},
        {"cat", {"log", "quill"}, {{"ORV_PAGER", "cat"}}, ""},
        {"a failure", {"show", "quill", "HEAD:nothing"}, {{"ORV_PAGER", pager_command()}}, ""},
    };
    for (const Case& c : cases) {
        fs::remove(paged_);
        const bool orv_pager_named = std::any_of(
            c.env.begin(), c.env.end(), [](const auto& set) { return set.first == "ORV_PAGER"; });
        const ProgramRun run =
            on_terminal(c.args, c.env,
                        orv_pager_named ? std::vector<std::string>{"LESS"}
                                        : std::vector<std::string>{"ORV_PAGER", "LESS"});
        EXPECT_EQ(run.code, c.name == "a failure" ? 1 : 0) << c.name << "\n" << run.out;
        if (c.paged.empty()) {
            EXPECT_FALSE(fs::exists(paged_)) << c.name;
            continue;
        }
        const std::string paged = read_text(paged_);
        EXPECT_TRUE(holds(paged, c.paged)) << c.name << "\n" << paged;
        // The pager writes to the terminal itself, with LESS set for colour and short output.
        EXPECT_TRUE(holds(paged, "tty\nLESS=FRX\n")) << c.name << "\n" << paged;
        EXPECT_FALSE(holds(run.out, c.paged)) << c.name;
    }

    // Off a terminal nothing pages, whatever ORV_PAGER says.
    fs::remove(paged_);
    const ProgramRun piped = orv({"log", "quill"}, {{"ORV_PAGER", pager_command()}});
    EXPECT_TRUE(holds(piped.out, log_line));
    EXPECT_FALSE(fs::exists(paged_));
}

// With no pager chosen it is `less -FRX`: short output is shown at once, and orv ends with it.
TEST_F(TerminalTest, TheDefaultPagerIsLess) {
    if (!orv::testing::find_program("less")) {
        GTEST_SKIP() << "no less here";
    }
    auto terminal = PseudoTerminal::start({orv::testing::cli_program(), "log", "quill"},
                                          {{"TERM", "xterm"}}, {"ORV_PAGER", "PAGER", "LESS"});
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(terminal->wait_for("second thoughts")) << terminal->shown();
    EXPECT_EQ(terminal->wait_for_exit(), 0) << terminal->shown();
}

// Ctrl-C while the pager runs is the pager's: orv stays until the pager ends, so the person
// gets their terminal back from the pager, not from a program that left it running.
TEST_F(TerminalTest, InterruptWhilePagingIsThePagers) {
    const fs::path answered = home_.root() / "answered";
    write_script(pager_,
                 "trap '' INT\ncat > /dev/null\necho ready\nread answer < /dev/tty\n"
                 "echo \"$answer\" > '" +
                     text_of(answered) + "'\n");
    auto terminal = PseudoTerminal::start({orv::testing::cli_program(), "log", "quill"},
                                          {{"TERM", "xterm"}, {"ORV_PAGER", pager_command()}});
    ASSERT_NE(terminal, nullptr);
    ASSERT_TRUE(terminal->wait_for("ready\r")) << terminal->shown();
    terminal->type("\x03");
    terminal->type("done\r");
    EXPECT_EQ(terminal->wait_for_exit(), 0) << terminal->shown();
    EXPECT_EQ(read_text(answered), "done\n");
}

// Colour on a terminal only, and not when NO_COLOR, TERM=dumb or --color=never says no;
// --color=always gives it anywhere.
TEST_F(TerminalTest, ColourOnlyOnATerminal) {
    constexpr std::string_view kAdded = "\x1b[32m+three\x1b[m";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        PseudoTerminal::Env env;
        bool coloured;
    };
    const std::vector<Case> cases = {
        {"terminal", {"diff", "quill"}, {}, true},
        {"NO_COLOR", {"diff", "quill"}, {{"NO_COLOR", "1"}}, false},
        {"NO_COLOR empty", {"diff", "quill"}, {{"NO_COLOR", ""}}, true},
        {"TERM=dumb", {"diff", "quill"}, {{"TERM", "dumb"}}, false},
        {"--color=never", {"diff", "quill", "--color=never"}, {}, false},
        {"--color always beats NO_COLOR",
         {"diff", "quill", "--color", "always"},
         {{"NO_COLOR", "1"}},
         true},
    };
    for (const Case& c : cases) {
        PseudoTerminal::Env env = {{"ORV_PAGER", "cat"}};
        env.insert(env.begin(), c.env.begin(), c.env.end());
        const ProgramRun run = on_terminal(c.args, env, {"NO_COLOR"});
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_TRUE(holds(run.out, "three")) << c.name << run.out;
        EXPECT_EQ(holds(run.out, kAdded), c.coloured) << c.name << "\n" << run.out;
    }
    EXPECT_FALSE(holds(orv({"diff", "quill"}).out, "\x1b"));
    EXPECT_TRUE(holds(orv({"diff", "quill", "--color=always"}).out, kAdded));
    EXPECT_TRUE(
        holds(on_terminal({"log", "quill"}, {{"ORV_PAGER", "cat"}}, {"NO_COLOR"}).out, "\x1b[33m"));
}

// bash's completion as a person types it, in an interactive bash on a terminal, with and
// without the bash-completion package: names with blanks kept whole, a directory ending in "/"
// that goes on with its files, never .git, commit ids with their subjects.
class InteractiveCompletionTest : public TerminalTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!orv::testing::find_program("bash")) {
            GTEST_SKIP() << "no bash here";
        }
        if (GetParam() && !fs::exists(kBashCompletionHelpers)) {
            GTEST_SKIP() << "the bash-completion package is not installed";
        }
        TerminalTest::SetUp();
        fs::create_directories(worktree() / "drafts");
        write_text(worktree() / "drafts" / "plan.md", "p\n");
        write_text(worktree() / "my file.md", "m\n");
        // Nothing of the machine's or the person's shell set-up: the shell reads no start-up file,
        // and is then given the completion (and the helpers) by hand.
        std::string rc = "bind 'set enable-bracketed-paste off'\nPS1='$ '\n";
        if (GetParam()) {
            rc += ". '" + std::string(kBashCompletionHelpers) + "'\n";
        }
        rc += ". '" + orv::testing::bash_completion_file() + "'\necho @@RE\"\"ADY@@\n";
        write_text(home_.root() / "rc", rc);
        shell_ = PseudoTerminal::start(
            {*orv::testing::find_program("bash"), "--noprofile", "--norc", "-i"},
            {{"TERM", "xterm"},
             {"HOME", text_of(home_.root())},
             {"HISTFILE", "/dev/null"},
             {"INPUTRC", "/dev/null"},
             {"BASH_COMPLETION_USER_FILE", text_of(home_.root() / "none")},
             {"PATH", text_of(fs::path(orv::testing::cli_program()).parent_path()) + ":" +
                          orv::testing::original_search_path()}});
        ASSERT_NE(shell_, nullptr);
        shell_->type(". '" + text_of(home_.root() / "rc") + "'\r");
        ASSERT_TRUE(shell_->wait_for("@@READY@@")) << shell_->shown();
    }
    void TearDown() override {
        if (shell_) {
            shell_->type("exit\r");
            shell_->wait_for_exit();
        }
    }

    // Types `line` with its tabs, then runs the words it became through printf, one a line
    // between markers: the line exactly as bash will take it.
    std::vector<std::string> words_after(const std::string& line) {
        const std::size_t from = shell_->shown().size();
        shell_->type(line);
        // Let readline finish the completion before the line is edited further.
        shell_->wait_for(line.substr(0, line.find('\t')), from, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // To the start of the line, where printf goes, and run it.
        shell_->type("\x01printf '<%s>\\n' \x05; echo @@E\"\"ND@@\r");
        EXPECT_TRUE(shell_->wait_for("@@END@@", from)) << shell_->shown().substr(from);
        const std::string shown = shell_->shown().substr(from);
        std::vector<std::string> words;
        for (std::size_t at = shown.find("\n<"); at != std::string::npos;
             at = shown.find("\n<", at + 1)) {
            const std::size_t end = shown.find(">\r", at);
            if (end == std::string::npos) {
                break;
            }
            words.push_back(shown.substr(at + 2, end - at - 2));
        }
        return words;
    }

    std::unique_ptr<PseudoTerminal> shell_;
};

TEST_P(InteractiveCompletionTest, PathsAndCommitsAsTyped) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(words_after("orv commit quill my\t"),
              (Words{"orv", "commit", "quill", "my file.md"}));
    EXPECT_EQ(words_after("orv commit quill dr\tpl\t"),
              (Words{"orv", "commit", "quill", "drafts/plan.md"}));
    EXPECT_EQ(words_after("orv commit quill .gi\t"), (Words{"orv", "commit", "quill", ".gi"}));
    const std::string first = orv({"log", "quill", "-n", "-1"}).out;
    const std::string oldest = first.substr(first.rfind('\n', first.size() - 2) + 1, 7);
    EXPECT_EQ(words_after("orv restore quill notes.md --at " + oldest.substr(0, 4) + "\t"),
              (Words{"orv", "restore", "quill", "notes.md", "--at", oldest}));

    // Several commits: listed with their subjects.
    const std::size_t from = shell_->shown().size();
    shell_->type("orv show quill \t\t");
    EXPECT_TRUE(shell_->wait_for("first notes", from)) << shell_->shown().substr(from);
    EXPECT_TRUE(shell_->wait_for("second thoughts", from)) << shell_->shown().substr(from);
    // The line given up, and a new prompt before anything else is typed: an interrupt flushes
    // what was typed ahead.
    const std::size_t cancelled = shell_->shown().size();
    shell_->type("\x03");
    EXPECT_TRUE(shell_->wait_for("\n$ ", cancelled));
}

INSTANTIATE_TEST_SUITE_P(Shells, InteractiveCompletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& shell) {
                             return shell.param ? "WithBashCompletion" : "PlainBash";
                         });

}  // namespace
}  // namespace orv::cli

#else

// Said, not silently left out: what these check needs a pseudo-terminal and a shell to run a
// pager with, which Windows has not; there orv writes its output without a pager.
TEST(TerminalTest, NeedsAPseudoTerminal) {
    GTEST_SKIP() << "the pager, colour and bash's completion are checked on a pseudo-terminal, "
                    "which Windows has not";
}

#endif  // _WIN32
