// What `cmake --install` of this build puts under a prefix, as the README has a person do it, and
// the man page the program writes of itself, as man reads it.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <orv/platform/process.hpp>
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
using testing::holds;
using testing::lines_of;
using testing::text_of;

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

Ran run(const std::string& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::LaunchSpec launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.extra_env = std::move(env);
    auto finished = platform::run_to_end(launch);
    if (!finished) {
        return {};
    }
    return {finished->status.code, finished->out, finished->err};
}

// groff and man, with every warning on, find nothing to say of the page; its sections are there,
// each example is a line of its own, and it tells of every command the program has.
TEST(ManPageTest, ManFindsNothingToWarnOf) {
    const std::string man_page = orv::testing::man_page_file();
    if (man_page.empty()) {
        GTEST_SKIP() << "this build makes no man page";
    }
    const std::string page = read_text(man_page);
    for (std::string_view section :
         {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH COMMANDS", ".SH OPTIONS",
          ".SH ENVIRONMENT", ".SH FILES", ".SH EXIT STATUS", ".SH SEE ALSO"}) {
        EXPECT_TRUE(holds(page, std::string(section) + "\n")) << section;
    }
    for (std::string_view named :
         {"ORV_HOME", "XDG_DATA_HOME", "ORV_PAGER", "NO_COLOR", "settings.json", "README.md"}) {
        EXPECT_TRUE(holds(page, named)) << named;
    }
    if (!orv::testing::find_program("groff")) {
        GTEST_SKIP() << "no groff here";
    }
    const Ran groff = run("groff", {"-ww", "-z", "-man", man_page});
    EXPECT_EQ(groff.code, 0);
    EXPECT_EQ(groff.err, "");
    if (!orv::testing::find_program("man")) {
        GTEST_SKIP() << "no man here";
    }
    const Ran man = run("man", {"--warnings", "-l", man_page},
                        {{"MANWIDTH", "100"}, {"MANPAGER", "cat"}, {"LC_ALL", "C"}});
    EXPECT_EQ(man.code, 0) << man.err;
    EXPECT_EQ(man.err, "");
    const std::vector<std::string> shown = lines_of(man.out);
    // Every example of the program's help is a line of its own in what man shows.
    const std::string help = testing::orv({"--help-all"}).out;
    std::size_t examples = 0;
    for (const std::string& line : lines_of(help)) {
        // An example is indented, where the usage lines and headings are not.
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start < 2 ||
            !std::string_view(line).substr(start).starts_with("orv ")) {
            continue;
        }
        const std::string_view example = std::string_view(line).substr(start);
        ++examples;
        const bool alone = std::any_of(shown.begin(), shown.end(), [&](const std::string& s) {
            const std::size_t indent = s.find_first_not_of(' ');
            return indent != std::string::npos && std::string_view(s).substr(indent) == example;
        });
        EXPECT_TRUE(alone) << "not a line of its own: " << example;
    }
    EXPECT_GT(examples, 10u);
    for (std::string_view command : {"orv diff ID", "orv show ID", "orv agent remove ID",
                                     "orv help [COMMAND...]", "orv log ID [PATH]"}) {
        EXPECT_TRUE(holds(man.out, command)) << command;
    }
}

// The README's install: every file there, the program runs from the prefix, the man page reads,
// and bash finds the completion once XDG_DATA_DIRS names the prefix (the README's one line).
TEST(InstallTest, ThePrefixHoldsWhatTheReadmeSays) {
    const std::string man_page = orv::testing::man_page_file();
    if (man_page.empty()) {
        GTEST_SKIP() << "this build is not one to install from";
    }
    orv::testing::TestHome home;
    const fs::path prefix = home.root() / "prefix";
    const Ran installed =
        run(orv::testing::cmake_command(),
            {"--install", orv::testing::build_dir(), "--prefix", text_of(prefix), "--strip"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    for (const std::string file :
         {"bin/orv", "share/man/man1/orv.1", "share/bash-completion/completions/orv",
          "share/doc/orv/README.md", "share/doc/orv/LICENSE", "share/doc/orv/command-line.md",
          "lib/cmake/orv/orvConfig.cmake", "lib/cmake/orv/orvConfigVersion.cmake",
          "lib/pkgconfig/orv.pc", "include/orv/orv.hpp", "include/orv/ops/content.hpp"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix / "include/orv/ops/git_view.hpp"));
    const Ran version = run(text_of(prefix / "bin" / "orv"), {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.starts_with("orv ")) << version.out;
    EXPECT_EQ(read_text(prefix / "share/man/man1/orv.1"), read_text(man_page));

    constexpr const char* kHelpers = "/usr/share/bash-completion/bash_completion";
    const auto bash = orv::testing::find_program("bash");
    if (!bash || !fs::exists(kHelpers)) {
        GTEST_SKIP() << "no bash with the bash-completion package here";
    }
    orv::testing::write_text(home.root() / "rc",
                             std::string("bind 'set enable-bracketed-paste off'\n. ") + kHelpers +
                                 "\necho @@RE\"\"ADY@@\n");
    auto shell = PseudoTerminal::start(
        {*bash, "--noprofile", "--norc", "-i"},
        {{"TERM", "xterm"},
         {"HOME", text_of(home.root())},
         {"HISTFILE", "/dev/null"},
         {"INPUTRC", "/dev/null"},
         {"XDG_DATA_DIRS", text_of(prefix / "share") + ":/usr/local/share:/usr/share"},
         {"PATH", text_of(prefix / "bin") + ":" + orv::testing::original_search_path()}},
        {"BASH_COMPLETION_USER_DIR", "XDG_DATA_HOME"});
    ASSERT_NE(shell, nullptr);
    shell->type(". '" + text_of(home.root() / "rc") + "'\r");
    ASSERT_TRUE(shell->wait_for("@@READY@@")) << shell->shown();
    const std::size_t from = shell->shown().size();
    shell->type("orv sta\t");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The words the line became, each between brackets: "orv" and "status".
    shell->type("\x01printf '[%s]' \x05; echo\r");
    EXPECT_TRUE(shell->wait_for("[orv][status]", from)) << shell->shown().substr(from);
    shell->type("exit\r");
    shell->wait_for_exit();
}

}  // namespace
}  // namespace orv::cli

#else

TEST(InstallTest, NeedsTheBuildMachine) {
    GTEST_SKIP() << "a cross build is installed and its man page written on the build machine";
}

#endif  // _WIN32
