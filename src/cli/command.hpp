#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <orv/cli/commands.hpp>
#include <orv/cli/help.hpp>

// How a command joins the command line: a setup function of its own adds it to the app with its
// options, what completion offers for each of them, and the action that runs it (CLI11's
// subcommands-in-files pattern); main.cpp's table lists the setup functions. Everything that
// reads the command line's shape (help, "did you mean", the shell's completion) walks the app
// these build, so a new command is one more entry in that table.
namespace orv::cli {

// What the shell's completion offers in place of an argument or an option's value.
enum class ValueKind {
    Text,          // nothing: free text, a URL, a number
    AgentId,       // the home's agents
    AgentFile,     // files of the worktree of the agent named on the line before it
    Directory,     // directories
    Home,          // a directory, and the home that agents and their files are read from
    Commit,        // commits of the agent named on the line before it, with their subjects
    CommitOrFile,  // a commit before "--", one of the agent's files after it (`orv diff`)
    CommitPath,    // COMMIT, or COMMIT:PATH with PATH one of the agent's files (`orv show`)
    Command,       // the program's commands, and under one of them its own (`orv help`)
};

// What a parsed command runs, once the global options are applied.
using Action = std::function<int()>;

struct CommandLine {
    explicit CommandLine(Help help_) : help(help_), app("", "orv") {}
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    Help help;
    CLI::App app;
    Options options;                                // -q, -v, and a command's --json
    std::string home;                               // --home DIR, empty when not given
    std::map<const CLI::Option*, ValueKind> kinds;  // only those that are not Text
    Action chosen;                                  // set by the callback of the command parsed
    // A command's arguments as its usage line writes them, where its positional arguments alone
    // would not say it ("ID [FROM [TO]] [-- PATH...]").
    std::map<const CLI::App*, std::string> synopses;
    // How many words came after "--": the last positional arguments, which the parser hands
    // over in order with nothing to tell them from those before it.
    std::size_t words_after_dashes = 0;
    // --no-pager and --color WHEN of a command that pages and colours its output.
    bool no_pager = false;
    std::string colour_when = "auto";
};

using CommandSetup = void (*)(CLI::App& parent, CommandLine& line);

// A command (or group of commands) under `parent`: its summary in the parent's list, and `more`
// (what it does in detail, an example) after its options in its own help.
CLI::App* add_command(CLI::App& parent, CommandLine& line, const std::string& name,
                      std::string_view summary, std::string_view more);

// --json: the command prints one JSON object for scripts instead of text.
void add_json_flag(CLI::App& command, CommandLine& line);

// --no-pager and --color WHEN: for a command whose output can run long and has colour.
void add_pager_options(CLI::App& command, CommandLine& line);

// Writes a command's report, through the pager when it has pager options, standard output is a
// terminal, no --json or --no-pager was given and the person's pager is not "cat".
int show(const Report& report, const CommandLine& line);

// The option's (or argument's) values are offered as `kind` by the shell's completion.
CLI::Option* complete_as(CLI::Option* option, ValueKind kind, CommandLine& line);
ValueKind value_kind(const CommandLine& line, const CLI::Option& option);

// `action` runs when `command` is the one the line names.
void run_with(CLI::App& command, CommandLine& line, Action action);

// Reading a line as the parser will: the option a word ("-m", "--home=DIR") names at this
// command's level or, as the parser lets options fall through, above it; whether an option takes
// a value (the next word, unless given after "="); the command a word names under `command`.
const CLI::Option* option_named(const CLI::App& command, std::string_view word);
bool takes_value(const CLI::Option& option);
const CLI::App* command_named(const CLI::App& command, std::string_view word);

}  // namespace orv::cli
