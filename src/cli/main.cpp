// `orv`: the command line of the library, for a person looking after a home. Parsing and help are
// CLI11's; every operation is the library's own. Each command is set up in a file of its own
// under commands/ (command.hpp says how); this file holds the program's entry, its global
// options and the table of commands.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <orv/base/fatal.hpp>
#include <orv/cli/close_match.hpp>
#include <orv/cli/command.hpp>
#include <orv/cli/commands/agent.hpp>
#include <orv/cli/commands/commit.hpp>
#include <orv/cli/commands/diff.hpp>
#include <orv/cli/commands/help.hpp>
#include <orv/cli/commands/log.hpp>
#include <orv/cli/commands/mcp.hpp>
#include <orv/cli/commands/path.hpp>
#include <orv/cli/commands/repair.hpp>
#include <orv/cli/commands/restore.hpp>
#include <orv/cli/commands/show.hpp>
#include <orv/cli/commands/status.hpp>
#include <orv/cli/commands/sync.hpp>
#include <orv/cli/commands/watch.hpp>
#include <orv/cli/completion.hpp>
#include <orv/cli/man_page.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/output.hpp>
#include <orv/cli/report.hpp>
#include <orv/cli/terminal.hpp>
#include <orv/cli/usage.hpp>
#include <orv/git/stamp.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/arguments.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include <orv/version.hpp>

namespace {

using namespace orv::cli;

// The commands, in the order the help lists them.
constexpr CommandSetup kCommands[] = {
    setup_agent,  setup_status, setup_sync, setup_commit,   setup_watch,
    setup_log,    setup_diff,   setup_show, setup_restore,  setup_path,
    setup_repair, setup_mcp,    setup_help, setup_complete, setup_man,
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
    "  orv watch\n"
    "  orv status\n"
    "  orv log quill notes.md\n"
    "  orv diff quill\n"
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
    "`orv help COMMAND` (or `orv COMMAND --help`) tells more of each command; `orv --help-all` "
    "tells all of it.";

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
    // One command a line: a command's words are its own, even one that is also a command's name
    // (a file called "status", `orv help sync`).
    app.require_subcommand(0, 1);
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

// --json among the options (never after "--"): a usage error is then said as JSON too.
bool asks_for_json(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "--json") {
            return true;
        }
    }
    return false;
}

std::size_t words_after_dashes(const std::vector<std::string>& args) {
    const auto dashes = std::find(args.begin(), args.end(), "--");
    return dashes == args.end() ? 0 : static_cast<std::size_t>(args.end() - dashes - 1);
}

// The command the parser reached: where a usage error found after the parse belongs.
const CLI::App& reached_command(const CLI::App& app) {
    const CLI::App* command = &app;
    for (auto parsed = command->get_subcommands(); !parsed.empty();
         parsed = command->get_subcommands()) {
        command = parsed.front();
    }
    return *command;
}

int run(CommandLine& line, int argc, char** argv) {
    add_global_options(line);
    for (const CommandSetup setup : kCommands) {
        setup(line.app, line);
    }
    CLI::App& app = line.app;

    const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
    Options as_asked;
    as_asked.json = asks_for_json(args);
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
        // For a script, the sentence; for a person, the pointer to the list after it.
        const std::string said =
            as_asked.json ? misspelt->substr(0, misspelt->find('\n')) : *misspelt;
        return print(failed(Failure{said, "usage", kUsage}, as_asked));
    }
    line.words_after_dashes = words_after_dashes(args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& success) {
        return app.exit(success) == 0 ? kDone : kUsage;
    } catch (const CLI::ParseError& error) {
        return print(failed(parse_failure(error, line, args), as_asked));
    }
    const CLI::App& command = reached_command(app);
    if (line.options.quiet && line.options.verbose) {
        return print(failed(usage_failure(mishap_text(usage_quiet_and_verbose()), command, line),
                            line.options));
    }
    const auto colour = colour_when_from(line.colour_when);
    if (!colour) {
        return print(
            failed(usage_failure(mishap_text(usage_colour_when(line.colour_when)), command, line),
                   line.options));
    }
    line.options.colour =
        use_colour(*colour, orv::platform::stdout_is_terminal(), orv::platform::read_env);
    if (!line.home.empty() && !use_home_dir(line.home)) {
        return print(failed(Failure{mishap_text(home_unusable(line.home, HomeSource::Option,
                                                              "it cannot be made absolute")),
                                    "home-unusable"},
                            line.options));
    }
    if (!line.chosen) {
        std::cout << app.help();
        return kUsage;
    }
    return line.chosen();
}

// The home the library could not make, in the words of where it was named.
Failure home_failure(const CommandLine& line, std::string_view what) {
    const std::string text(what);
    const std::size_t colon = text.find(": ");
    const std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
    const bool making = text.starts_with("Failed to create");
    std::string home;
    if (making) {
        try {
            home = path_text(orv::owlery::home_location());
        } catch (const orv::base::FatalError&) {
        }
    }
    const HomeSource source = !line.home.empty() ? HomeSource::Option
                              : orv::platform::read_env("ORV_HOME").has_value()
                                  ? HomeSource::Environment
                                  : HomeSource::Default;
    return Failure{mishap_text(home_unusable(home, source, reason)), "home-unusable"};
}

int run_program(int argc, char** argv) {
    orv::platform::prepare_standard_streams();
    install_interrupt_handlers();
    // A person who commits from outside any git project has done nothing wrong: the stamp then
    // names the directory, with no warning on every commit.
    orv::git::warn_outside_repository(false);
    // The man page is laid out by man itself: its help texts go unwrapped.
    constexpr std::size_t kUnwrapped = 1 << 20;
    const bool for_man = argc > 1 && std::string_view(argv[1]) == kManCommand;
    CommandLine line(Help{for_man ? kUnwrapped : terminal_columns()});
    int code = kFailed;
    try {
        code = run(line, argc, argv);
    } catch (const orv::base::FatalError& error) {
        code = print(failed(home_failure(line, error.what()), line.options));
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
