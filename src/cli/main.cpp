// `orv`: the command line of the library, for a person looking after a home. Parsing and help are
// CLI11's; every operation is the library's own. Each command is set up in a file of its own
// under commands/ (command.hpp says how); this file holds the program's entry, its global
// options and the table of commands.

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "cli/close_match.hpp"
#include "cli/command.hpp"
#include "cli/commands/agent.hpp"
#include "cli/commands/commit.hpp"
#include "cli/commands/log.hpp"
#include "cli/commands/path.hpp"
#include "cli/commands/repair.hpp"
#include "cli/commands/restore.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/sync.hpp"
#include "cli/completion.hpp"
#include "cli/report.hpp"
#include "cli/terminal.hpp"
#include "common/git/stamp.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "version.hpp"

namespace {

using namespace orv::cli;

// The commands, in the order the help lists them.
constexpr CommandSetup kCommands[] = {
    setup_agent,   setup_status, setup_sync,   setup_commit,   setup_log,
    setup_restore, setup_path,   setup_repair, setup_complete,
};

constexpr const char* kDescription =
    "orv keeps the working files of long-running agents in git: one worktree and one branch per "
    "agent under the orv home, every commit stamped with the machine and project it came from, "
    "and, once you enable sync, pushed to a remote of your choice.";

constexpr const char* kFooterStart =
    "Examples:\n"
    "  orv agent add quill\n"
    "  orv commit quill notes.md -m \"first notes\"\n"
    "  orv sync enable git@example.com:me/notes.git\n"
    "  orv status\n"
    "  orv log quill notes.md\n"
    "  orv restore quill notes.md --at 1a2b3c4\n"
    "\n";

// Where the home is, as this operating system's rule puts it.
std::string home_rule() {
    if (orv::platform::data_dir_rule() == orv::platform::DataDirRule::WindowsLocalAppData) {
        return "The home is %ORV_HOME% when set, else %LOCALAPPDATA%\\orv; --home DIR picks "
               "another for one run.\n";
    }
    return "The home is $ORV_HOME when set, else $XDG_DATA_HOME/orv, else ~/.local/share/orv; "
           "--home DIR picks another for one run.\n";
}

constexpr const char* kFooterEnd =
    "\n"
    "Exit status: 0 done; 1 failed (the reason on standard error); 2 a usage error; 3 committed, "
    "but not synced (the sync failed or is backing off: the data has not left this machine); 130 "
    "interrupted (Ctrl-C).\n"
    "\n"
    "`orv COMMAND --help` tells more of each command; `orv --help-all` tells all of it.";

constexpr std::string_view kHelpAll = "--help-all";

// The program's own options, which every command takes too.
void add_global_options(CommandLine& line) {
    CLI::App& app = line.app;
    const Help& help = line.help;
    // Answered before the parse, anywhere on the line; on the app so that completion offers it,
    // hidden from the list (the footer tells of it). Added first: CLI11 ends the last group of
    // options listed with a blank line unless it is the last group of all.
    app.add_flag(std::string(kHelpAll))->group("");
    app.description(help.text(kDescription));
    app.get_formatter()->column_width(kHelpColumn);
    app.footer(help.text(kFooterStart + home_rule() + kFooterEnd));
    app.set_help_flag("-h,--help", help.column("Print this help and exit"));
    app.set_version_flag("--version", "orv " ORV_VERSION_STRING,
                         help.column("Print the version and exit"));
    app.fallthrough();
    complete_as(
        app.add_option("--home", line.home, help.column("Work on the home in DIR for this run"))
            ->option_text("DIR"),
        ValueKind::Home, line);
    app.add_flag("-q,--quiet", line.options.quiet,
                 help.column("Print only what was asked for, and errors"));
    app.add_flag("-v,--verbose", line.options.verbose,
                 help.column("Print every agent's details, and git's own words with a failure"));
}

// Everything written to standard output must have reached it: a script reading a full disk's
// output must not take silence for success.
int finish(int code) {
    std::cout.flush();
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
        const int error = errno;
        std::cerr << "orv: cannot write to standard output"
                  << (error != 0 ? std::string(": ") + std::strerror(error) : std::string())
                  << "\n";
        return kFailed;
    }
    return code;
}

int run(int argc, char** argv) {
    CommandLine line(Help{terminal_columns()});
    add_global_options(line);
    for (const CommandSetup setup : kCommands) {
        setup(line.app, line);
    }
    CLI::App& app = line.app;

    const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
    if (args.empty()) {
        std::cout << app.help();
        return kUsage;
    }
    // As the parser reads --help: anywhere among the options, never after "--", where words are
    // arguments (the shell's completion passes the line being typed there).
    for (const std::string& arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == kHelpAll) {
            std::cout << full_help(app);
            return kDone;
        }
    }
    if (auto misspelt = misspelt_command(app, args)) {
        std::cerr << "orv: " << *misspelt << "\n";
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kDone : kUsage;
    }
    if (!line.home.empty() && !use_home_dir(line.home)) {
        std::cerr << "orv: cannot use --home " << line.home << "\n";
        return kFailed;
    }
    if (!line.chosen) {
        std::cout << app.help();
        return kUsage;
    }
    return line.chosen();
}

int run_program(int argc, char** argv) {
    orv::platform::prepare_standard_streams();
    install_interrupt_handlers();
    // A person who commits from outside any git project has done nothing wrong: the stamp then
    // names the directory, with no warning on every commit.
    orv::git::warn_outside_repository(false);
    int code = kFailed;
    try {
        code = run(argc, argv);
    } catch (const orv::base::FatalError& error) {
        std::cerr << "orv: " << error.what() << "\n";
        code = kFailed;
    }
    return finish(code);
}

}  // namespace

// The arguments as UTF-8 text on every system (on Windows from the UTF-16 command line: see
// platform/arguments.hpp).
int main(int argc, char** argv) {
    std::vector<std::string> args = orv::platform::program_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (std::string& arg : args) {
        utf8_argv.push_back(arg.data());
    }
    utf8_argv.push_back(nullptr);
    return run_program(static_cast<int>(args.size()), utf8_argv.data());
}
