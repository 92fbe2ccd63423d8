#include <orv/cli/command.hpp>

#include <orv/cli/output.hpp>
#include <orv/platform/console.hpp>

namespace orv::cli {

CLI::App* add_command(CLI::App& parent, CommandLine& line, const std::string& name,
                      std::string_view summary, std::string_view more) {
    CLI::App* command = parent.add_subcommand(name, line.help.column(summary));
    command->footer(line.help.text(more));
    return command;
}

void add_json_flag(CLI::App& command, CommandLine& line) {
    command.add_flag(
        "--json", line.options.json,
        line.help.column("Print one JSON object for scripts (\"schema\": 1; see the README)"));
}

void add_pager_options(CLI::App& command, CommandLine& line) {
    command.add_flag("--no-pager", line.no_pager,
                     line.help.column("Write everything at once, without a pager"));
    command
        .add_option("--color", line.colour_when,
                    line.help.column("Colour: auto (on a terminal, unless NO_COLOR is set), "
                                     "always or never"))
        ->option_text("WHEN");
}

int show(const Report& report, const CommandLine& line) {
    if (line.no_pager || line.options.json || !platform::stdout_is_terminal()) {
        return print(report);
    }
    return print_through(report, pager_command(platform::read_env));
}

CLI::Option* complete_as(CLI::Option* option, ValueKind kind, CommandLine& line) {
    line.kinds[option] = kind;
    return option;
}

ValueKind value_kind(const CommandLine& line, const CLI::Option& option) {
    const auto known = line.kinds.find(&option);
    return known == line.kinds.end() ? ValueKind::Text : known->second;
}

void run_with(CLI::App& command, CommandLine& line, Action action) {
    // The callback only chooses: the action runs after the whole line is parsed and --home is
    // applied, which CLI11 would otherwise do in the opposite order. A group that runs on its own
    // (`orv sync`) has its callback called after its command's (`orv sync enable`): the command
    // named last on the line is the one chosen.
    command.callback([&line, action = std::move(action)] {
        if (!line.chosen) {
            line.chosen = action;
        }
    });
}

const CLI::Option* option_named(const CLI::App& command, std::string_view word) {
    const std::string name(word.substr(0, word.find('=')));
    for (const CLI::App* level = &command; level != nullptr; level = level->get_parent()) {
        if (const CLI::Option* option = level->get_option_no_throw(name)) {
            return option;
        }
        if (!level->get_fallthrough()) {
            break;
        }
    }
    return nullptr;
}

bool takes_value(const CLI::Option& option) {
    return !option.get_positional() && option.get_expected_max() > 0;
}

const CLI::App* command_named(const CLI::App& command, std::string_view word) {
    for (const CLI::App* sub : command.get_subcommands({})) {
        if (sub->get_name() == word) {
            return sub;
        }
    }
    return nullptr;
}

}  // namespace orv::cli
