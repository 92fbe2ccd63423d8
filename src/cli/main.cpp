// `orv`: the command line of the library, for a person looking after a home. Parsing and help are
// CLI11's; every operation is the library's own (see commands.hpp).

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fatal.hpp"
#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "cli/words.hpp"
#include "common/git/stamp.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "version.hpp"

namespace {

namespace fs = std::filesystem;
using orv::cli::kUsage;

// Help text: option and command descriptions start at this column.
constexpr std::size_t kColumn = 28;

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

struct Help {
    std::size_t width;
    std::string text(std::string_view text) const { return orv::cli::wrap(text, width); }
    // A description in the column after an option's or a command's name.
    std::string column(std::string_view text) const {
        return orv::cli::wrap(text, width > kColumn + 30 ? width - kColumn : 30);
    }
};

CLI::App* command(CLI::App& parent, const Help& help, const std::string& name,
                  std::string_view summary, std::string_view more) {
    CLI::App* sub = parent.add_subcommand(name, help.column(summary));
    sub->footer(help.text(more));
    return sub;
}

// The command words an orv command line can hold, for "did you mean".
const std::vector<std::string> kCommands = {"agent", "status",  "commit", "sync",
                                            "log",   "restore", "path",   "repair"};
const std::vector<std::string> kAgentCommands = {"add", "list"};
const std::vector<std::string> kSyncCommands = {"enable", "disable", "now"};

// A mistyped command word is a usage error that names the command meant, before CLI11 would
// report it as an unexpected argument.
std::optional<std::string> misspelt_command(int argc, char** argv) {
    const std::vector<std::string>* expected = &kCommands;
    std::string said = "orv";
    for (int i = 1; i < argc && expected != nullptr; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            return std::nullopt;
        }
        if (word.starts_with("-")) {
            if (word == "--home") {
                ++i;
            }
            continue;
        }
        if (std::find(expected->begin(), expected->end(), word) == expected->end()) {
            const std::string near = orv::cli::nearest_name(word, *expected);
            return "'" + std::string(word) + "' is not an `" + said + "` command" +
                   (near.empty() ? "" : "; did you mean `" + said + " " + near + "`?") + "\nRun `" +
                   said + " --help` for the list.";
        }
        said += " " + std::string(word);
        expected = word == "agent" ? &kAgentCommands : word == "sync" ? &kSyncCommands : nullptr;
    }
    return std::nullopt;
}

// Every command's help after the program's, each under a heading of its own ("orv sync now:"),
// its lines indented: help2man makes the man page from this, a section per command.
std::string full_help(CLI::App& app) {
    std::string text = app.help();
    const auto add = [&text](CLI::App* command, const std::string& parent) {
        text += "\n" + parent + " " + command->get_name() + ":\n";
        const std::string help = command->help(parent);
        for (std::size_t start = 0; start < help.size();) {
            const std::size_t end = std::min(help.find('\n', start), help.size());
            const std::string_view line = std::string_view(help).substr(start, end - start);
            text += line.empty() ? "\n" : "  " + std::string(line) + "\n";
            if (start == 0) {
                text += "\n";  // the summary is a paragraph of its own
            }
            start = end + 1;
        }
    };
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        const auto nested = sub->get_subcommands([](CLI::App*) { return true; });
        if (nested.empty()) {
            add(sub, "orv");
        }
        for (CLI::App* inner : nested) {
            add(inner, "orv " + sub->get_name());
        }
    }
    return text;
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
        return orv::cli::kFailed;
    }
    return code;
}

int run(int argc, char** argv) {
    const Help help{orv::cli::terminal_columns()};
    CLI::App app{help.text(kDescription), "orv"};
    app.get_formatter()->column_width(kColumn);
    app.footer(help.text(kFooterStart + home_rule() + kFooterEnd));
    app.set_help_flag("-h,--help", help.column("Print this help and exit"));
    app.set_version_flag("--version", "orv " ORV_VERSION_STRING,
                         help.column("Print the version and exit"));
    app.fallthrough();

    std::string home;
    orv::cli::Options options;
    app.add_option("--home", home, help.column("Work on the home in DIR for this run"))
        ->option_text("DIR");
    app.add_flag("-q,--quiet", options.quiet,
                 help.column("Print only what was asked for, and errors"));
    app.add_flag("-v,--verbose", options.verbose,
                 help.column("Print every agent's details, and git's own words with a failure"));
    const auto json_flag = [&](CLI::App* sub) {
        sub->add_flag("--json", options.json,
                      help.column("Print one JSON object for scripts (\"schema\": 1; see the "
                                  "README)"));
    };

    CLI::App* agent = command(app, help, "agent", "Add an agent, or list them",
                              "Example:\n  orv agent add quill\n  orv agent list");
    agent->require_subcommand(1);
    std::string add_id;
    CLI::App* agent_add = command(
        *agent, help, "add", "Create agent ID: its worktree and branch a-ID",
        "Creates the agent's worktree (`orv path ID` prints it) on a new branch a-ID, wired to the "
        "sync remote when sync is on. Every other command refuses an agent that does not exist, "
        "so a typo never creates one.\n\nExample:\n  orv agent add quill");
    agent_add->add_option("ID", add_id, help.column("Letters, digits, _ and -"))->required();
    CLI::App* agent_list = command(*agent, help, "list", "Print every agent's id, one a line",
                                   "Example:\n  orv agent list");
    json_flag(agent_list);

    std::string status_agent;
    CLI::App* status = command(
        app, help, "status", "The home, the sync, and one line per agent",
        "Reads only: it never creates the home or anything in it. With ID (or -v), each agent's "
        "details: worktree, branch, last commit, uncommitted and untracked files, how it stands "
        "against the remote, stash entries and set-aside files held for it.\n\nExample:\n  orv "
        "status\n  orv status quill\n  orv status --json");
    status->add_option("ID", status_agent, help.column("Only this agent, in detail"));
    json_flag(status);

    CLI::App* sync = command(app, help, "sync", "Turn the sync to a remote on or off, or run it",
                             "Example:\n  orv sync enable git@example.com:me/notes.git\n  orv "
                             "sync now\n  orv sync disable");
    sync->require_subcommand(1);
    std::string enable_url;
    CLI::App* enable = command(
        *sync, help, "enable", "Push every agent's branch to URL after each commit",
        "Clears the failure record (a stopped or backing-off sync starts afresh) and moves an "
        "existing origin to URL. A local path is stored as an absolute path, as `git clone` "
        "does. Use a credential helper rather than a password in the URL: the sync never asks "
        "for one.\n\nExample:\n  orv sync enable git@example.com:me/notes.git\n  orv sync enable "
        "../backup/notes.git");
    enable->add_option("URL", enable_url, help.column("The remote repository, as git takes it"))
        ->required()
        ->check(CLI::Validator(
            [](std::string& url) { return url.empty() ? std::string("URL is empty") : ""; }, "",
            "non-empty"));
    CLI::App* disable = command(*sync, help, "disable", "Stop syncing; the URL is kept",
                                "The state becomes \"declined\"; `orv sync enable` turns it back "
                                "on.\n\nExample:\n  orv sync disable");
    std::vector<std::string> now_agents;
    CLI::App* now = command(
        *sync, help, "now", "Sync now, without waiting for the next commit",
        "Runs even inside the back-off window that follows a failure; the outcome is recorded "
        "like any other. Exits 1 when an agent could not be synced.\n\nExample:\n  orv sync now\n "
        " orv sync now quill");
    now->add_option("ID", now_agents, help.column("Only these agents (default: every agent)"));
    json_flag(now);

    std::string commit_agent;
    std::vector<std::string> commit_paths;
    std::string commit_message;
    CLI::App* commit = command(
        app, help, "commit", "Commit files of an agent, then sync when sync is on",
        "Paths are relative to the agent's worktree and taken literally. Nothing to commit is no "
        "failure (exit 0). Exits 3 when the commit was made but did not reach the remote.\n\n"
        "Example:\n  orv commit quill notes.md -m \"first notes\"");
    commit->add_option("ID", commit_agent, help.column("The agent"))->required();
    commit->add_option("PATH", commit_paths, help.column("Files of its worktree"))->required();
    commit->add_option("-m,--message", commit_message, help.column("The commit message"))
        ->required();
    json_flag(commit);

    std::string log_agent;
    std::optional<std::string> log_path;
    std::size_t log_count = 0;
    CLI::App* log = command(app, help, "log", "An agent's commits, newest first",
                            "Each line: the short commit id, the date, the message's first line "
                            "and the project it was made in. With PATH, only the commits that "
                            "changed it.\n\nExample:\n  orv log quill\n  orv log quill notes.md");
    log->add_option("ID", log_agent, help.column("The agent"))->required();
    log->add_option("PATH", log_path, help.column("Only commits that changed this file"));
    log->add_option("-n,--max-count", log_count, help.column("At most N commits"))
        ->option_text("N");
    json_flag(log);

    std::string restore_agent;
    std::string restore_path;
    std::string restore_at;
    bool restore_force = false;
    CLI::App* restore = command(
        app, help, "restore", "Bring back a file as it was at a commit, as a new commit",
        "Commits the file's content at COMMIT as \"restore PATH from COMMIT\", then syncs like "
        "any commit. History is never rewritten. Refuses when the file has changes nobody "
        "committed, unless --force.\n\nExample:\n  orv log quill notes.md\n  orv restore quill "
        "notes.md --at 1a2b3c4");
    restore->add_option("ID", restore_agent, help.column("The agent"))->required();
    restore->add_option("PATH", restore_path, help.column("The file, relative to the worktree"))
        ->required();
    restore->add_option("--at", restore_at, help.column("The commit (from `orv log`)"))
        ->option_text("COMMIT")
        ->required();
    restore->add_flag("--force", restore_force,
                      help.column("Overwrite the file's uncommitted changes"));
    json_flag(restore);

    std::string path_agent;
    CLI::App* path = command(app, help, "path", "Print an agent's worktree, for plain git",
                             "Example:\n  cd \"$(orv path quill)\" && git log --stat");
    path->add_option("ID", path_agent, help.column("The agent"))->required();

    CLI::App* repair = command(
        app, help, "repair", "Check the home and mend what is broken",
        "Runs the bootstrap, the migration of a legacy layout and every agent's worktree checks, "
        "and says what each took.\n\nExample:\n  orv repair");
    json_flag(repair);

    if (argc <= 1) {
        std::cout << app.help();
        return kUsage;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help-all") {
            std::cout << full_help(app);
            return orv::cli::kDone;
        }
    }
    if (auto misspelt = misspelt_command(argc, argv)) {
        std::cerr << "orv: " << *misspelt << "\n";
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? orv::cli::kDone : kUsage;
    }

    if (!home.empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(orv::platform::path_from_utf8(home), ec);
        if (ec ||
            !orv::platform::set_env("ORV_HOME", orv::platform::path_to_utf8_lossy(absolute))) {
            std::cerr << "orv: cannot use --home " << home << "\n";
            return orv::cli::kFailed;
        }
    }

    using namespace orv::cli;
    if (agent_add->parsed()) {
        return run_agent_add(add_id, options);
    }
    if (agent_list->parsed()) {
        return run_agent_list(options);
    }
    if (status->parsed()) {
        return run_status(status_agent, options);
    }
    if (enable->parsed()) {
        return run_sync_enable(enable_url, options);
    }
    if (disable->parsed()) {
        return run_sync_disable(options);
    }
    if (now->parsed()) {
        return run_sync_now(now_agents, options);
    }
    if (commit->parsed()) {
        return run_commit(commit_agent, commit_paths, commit_message, options);
    }
    if (log->parsed()) {
        return run_log(log_agent, log_path, log_count, options);
    }
    if (restore->parsed()) {
        return run_restore(restore_agent, restore_path, restore_at, restore_force, options);
    }
    if (path->parsed()) {
        return run_path(path_agent, options);
    }
    if (repair->parsed()) {
        return run_repair(options);
    }
    std::cout << app.help();
    return kUsage;
}

int run_program(int argc, char** argv) {
    orv::platform::prepare_standard_streams();
    orv::cli::install_interrupt_handlers();
    // A person who commits from outside any git project has done nothing wrong: the stamp then
    // names the directory, with no warning on every commit.
    orv::git::warn_outside_repository(false);
    int code = orv::cli::kFailed;
    try {
        code = run(argc, argv);
    } catch (const orv::base::FatalError& error) {
        std::cerr << "orv: " << error.what() << "\n";
        code = orv::cli::kFailed;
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
