/*
 * Finds the command that the words after `orv help` name, starting at the program itself, and
 * shows its help or a JSON summary. The subcommands are read from the CLI11 tree while the
 * callback runs, so what was registered by then is what can be found. Hidden commands are treated
 * as if they did not exist, both in the lookup and in the JSON list.
 */
#include <orv/cli/commands/help.hpp>

#include <memory>

#include <orv/cli/close_match.hpp>
#include <orv/cli/help.hpp>
#include <orv/cli/usage.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

// The command the words name, one level after another from the program.
std::expected<CLI::App*, Failure> named_command(const std::vector<std::string>& words,
                                                CommandLine& line, const CLI::App& help) {
    CLI::App* command = &line.app;
    for (const std::string& word : words) {
        CLI::App* next = nullptr;
        // With an empty filter CLI11 returns all subcommands; without an argument it would give
        // only those parsed on this line.
        for (CLI::App* sub : command->get_subcommands({})) {
            if (sub->get_name() == word && !is_hidden(*sub)) {
                next = sub;
            }
        }
        if (next == nullptr) {
            std::vector<std::string> path = {};
            // Rebuilds the words matched so far, up to but not including the program: for `orv
            // help sync enabel` the loop gives sync, and enabel is added after it.
            for (const CLI::App* level = command; level->get_parent() != nullptr;
                 level = level->get_parent()) {
                path.insert(path.begin(), level->get_name());
            }
            path.push_back(word);
            const auto misspelt = misspelt_command(line.app, path);
            // Keeps the first line of the suggestion; without a newline find gives npos and the
            // whole text stays. The failure is tied to `help`, the command that was run.
            return std::unexpected(usage_failure(misspelt
                                                     ? misspelt->substr(0, misspelt->find('\n'))
                                                     : "'" + word + "' is not an `orv` command",
                                                 help, line));
        }
        command = next;
    }
    return command;
}

// As `orv COMMAND --help` shows it. (CLI11's own help() of an app shows the command the line
// named under it, which is `help` itself here.)
std::string help_of(CLI::App& command) {
    // The path is empty for the program itself, which leaves plain "orv" as the name.
    const std::string path = command_path(command);
    return command.get_formatter()->make_help(&command, path.empty() ? "orv" : "orv " + path,
                                              CLI::AppFormatMode::Normal);
}

ordered_json help_json(const CLI::App& command, const CommandLine& line) {
    ordered_json json = json_head();
    json["command"] = command_path(command);
    json["summary"] = command.get_parent() == nullptr ? "" : command.get_description();
    json["usage"] = usage_forms(command, line);
    // Set before the loop, so that a command without subcommands gives an empty array and not a
    // missing key.
    json["commands"] = ordered_json::array();
    for (const CLI::App* sub : command.get_subcommands({})) {
        if (!is_hidden(*sub)) {
            json["commands"].push_back(
                {{"name", sub->get_name()}, {"summary", sub->get_description()}});
        }
    }
    return json;
}

}  // namespace

void setup_help(CLI::App& parent, CommandLine& line) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* help = add_command(parent, line, "help", "The help of orv, or of one of its commands",
                                 "The same as `orv COMMAND --help`; `orv --help-all` tells all of "
                                 "it, and `man orv` too.\n\nExample:\n  orv help\n  orv help sync "
                                 "enable");
    complete_as(help->add_option("COMMAND", *words, line.help.column("A command, as typed")),
                ValueKind::Command, line);
    add_json_flag(*help, line);
    run_with(*help, line, [words, help, &line] {
        auto command = named_command(*words, line, *help);
        if (!command) {
            return print(failed(command.error(), line.options));
        }
        if (line.options.json) {
            return print(json_report(help_json(**command, line), kDone));
        }
        Report report;
        report.out(help_of(**command));
        return print(report);
    });
}

}  // namespace orv::cli
