/*
 * Writes usage lines from the CLI11 command tree and turns a CLI11 parse error into a Failure in
 * the program's own words. parse_failure() finds the command the parser had reached, picks a
 * message by the type of the error and hands both to usage_failure(), which adds the usage lines
 * and the command's path. usage_forms() walks down from a group to its commands, and leaf_form()
 * writes one line for each. What the messages and lines say comes from the declared options, so a
 * new option shows up without a change here.
 */
#include <orv/cli/usage.hpp>

#include <algorithm>

#include <orv/cli/close_match.hpp>
#include <orv/cli/help.hpp>
#include <orv/cli/mishaps.hpp>

namespace orv::cli {
namespace {

// An option with an empty group is one CLI11 hides from its help; it counts as help here so that
// leaf_form() leaves it out of usage lines too.
bool is_help(const CLI::App& command, const CLI::Option& option) {
    return &option == command.get_help_ptr() || &option == command.get_version_ptr() ||
           option.get_group().empty();
}

// "-m" when the option has a short name, else its first long one.
std::string typed_name(const CLI::Option& option) {
    if (!option.get_snames().empty()) {
        return "-" + option.get_snames().front();
    }
    if (!option.get_lnames().empty()) {
        return "--" + option.get_lnames().front();
    }
    return option.get_name();
}

// A maximum above 1 is what earns a positional its "..." in usage_word().
bool takes_many(const CLI::Option& option) {
    return option.get_items_expected_max() > 1;
}

// How the option is written in a usage line: "-m MESSAGE", "[--json]", "PATH...", "[ID]".
std::string usage_word(const CLI::Option& option) {
    std::string word = option.get_positional() ? option.get_name() : typed_name(option);
    if (!option.get_positional() && takes_value(option)) {
        const std::string value = option.get_option_text();
        // An option that takes a value but has no text for it is shown with VALUE, as in "--at
        // VALUE".
        word += " " + (value.empty() ? std::string("VALUE") : value);
    }
    if (option.get_positional() && takes_many(option)) {
        word += "...";
    }
    return option.get_required() ? word : "[" + word + "]";
}

// The order is path, arguments, options: a required ID and an optional --json give "ID [--json]"
// after the path. A custom synopsis replaces the arguments alone; the options are still added
// after it.
std::string leaf_form(const CLI::App& command, const CommandLine& line) {
    std::string form = "orv";
    const std::string path = command_path(command);
    if (!path.empty()) {
        form += " " + path;
    }
    if (const auto custom = line.synopses.find(&command); custom != line.synopses.end()) {
        form += " " + custom->second;
    } else {
        for (const CLI::Option* option : command.get_options({})) {
            if (option->get_positional()) {
                form += " " + usage_word(*option);
            }
        }
    }
    for (const CLI::Option* option : command.get_options({})) {
        if (!option->get_positional() && !is_help(command, *option)) {
            form += " " + usage_word(*option);
        }
    }
    return form;
}

std::vector<const CLI::App*> shown_commands(const CLI::App& command) {
    std::vector<const CLI::App*> shown;
    // The empty filter asks CLI11 for the declared subcommands. Calling get_subcommands() with no
    // argument gives the parsed ones instead, which is what reached() needs.
    for (const CLI::App* sub : command.get_subcommands({})) {
        if (!is_hidden(*sub)) {
            shown.push_back(sub);
        }
    }
    return shown;
}

// The command the parser had reached when it stopped: the deepest one the line named.
const CLI::App& reached(const CLI::App& app) {
    const CLI::App* command = &app;
    while (true) {
        const std::vector<CLI::App*> parsed = command->get_subcommands();
        if (parsed.empty()) {
            return *command;
        }
        // Follows the first parsed subcommand at each level. The loop ends because each step goes
        // one level down the tree.
        command = parsed.front();
    }
}

// The words the parser could place nowhere, from the command it reached up to the program.
std::vector<std::string> left_over(const CLI::App& command) {
    for (const CLI::App* level = &command; level != nullptr; level = level->get_parent()) {
        std::vector<std::string> words = level->remaining();
        if (!words.empty()) {
            return words;
        }
    }
    return {};
}

// Every name of every option `command` takes, its parents' included when they fall through.
std::vector<std::string> option_names_for(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::App* level = &command; level != nullptr; level = level->get_parent()) {
        for (const CLI::Option* option : level->get_options({})) {
            for (const std::string& name : option->get_snames()) {
                names.push_back("-" + name);
            }
            for (const std::string& name : option->get_lnames()) {
                names.push_back("--" + name);
            }
        }
        // Checked after the level's own names are added, so the command's own options are in the
        // list even when it does not fall through.
        if (!level->get_fallthrough()) {
            break;
        }
    }
    return names;
}

// The option or argument a CLI11 message begins with ("--at: 1 required COMMIT missing", "PATH is
// required"), found among the command's own.
const CLI::Option* named_in(const CLI::App& command, std::string_view message) {
    const CLI::Option* found = nullptr;
    std::size_t longest = 0;
    for (const CLI::App* level = &command; level != nullptr; level = level->get_parent()) {
        for (const CLI::Option* option : level->get_options({})) {
            const std::string name = option->get_name();
            // The longest match wins: a message starting with "--attach" also starts with "--at",
            // and the shorter name must not be blamed. On equal length the command's own option
            // stays ahead of a parent's, as it is met first.
            if (!name.empty() && message.starts_with(name) && name.size() > longest) {
                found = option;
                longest = name.size();
            }
        }
    }
    return found;
}

// Looks at this command's own options in the order they were declared. Null tells parse_failure()
// that what is missing must be a subcommand.
const CLI::Option* first_missing(const CLI::App& command) {
    for (const CLI::Option* option : command.get_options({})) {
        if (option->get_required() && option->count() == 0) {
            return option;
        }
    }
    return nullptr;
}

std::string missing_words(const CLI::App& command, const CLI::Option& option) {
    std::string what = usage_word(option);
    return mishap_text(usage_needs("orv " + command_path(command), what, option.get_description()));
}

}  // namespace

// Puts each name in front while climbing: "enable" becomes "sync enable". The program itself has
// no parent and is left out, so its own path is empty.
std::string command_path(const CLI::App& command) {
    std::string path;
    for (const CLI::App* level = &command; level->get_parent() != nullptr;
         level = level->get_parent()) {
        path = level->get_name() + (path.empty() ? "" : " " + path);
    }
    return path;
}

std::vector<std::string> usage_forms(const CLI::App& command, const CommandLine& line) {
    const std::vector<const CLI::App*> subs = shown_commands(command);
    // The program gets two fixed lines, as listing the forms of each command here would be too
    // long for an error message.
    if (command.get_parent() == nullptr) {
        return {"orv [--home DIR] [-q | -v] COMMAND ...", "orv help [COMMAND]"};
    }
    if (subs.empty()) {
        return {leaf_form(command, line)};
    }
    std::vector<std::string> forms;
    // A group that runs on its own (`orv sync`) is a form of its own.
    if (!command.get_require_subcommand_min()) {
        forms.push_back(leaf_form(command, line));
    }
    // Nested groups are flattened into one list, in declared order, with hidden commands already
    // left out by shown_commands().
    for (const CLI::App* sub : subs) {
        const std::vector<std::string> more = usage_forms(*sub, line);
        forms.insert(forms.end(), more.begin(), more.end());
    }
    return forms;
}

std::string usage_text(const CLI::App& command, const CommandLine& line) {
    std::string text;
    for (const std::string& form : usage_forms(command, line)) {
        // The first line carries the label; the seven spaces before later ones match its width, so
        // the forms line up.
        text += (text.empty() ? "usage: " : "       ") + form + "\n";
    }
    return text;
}

Failure usage_failure(std::string message, const CLI::App& command, const CommandLine& line) {
    return Failure{std::move(message), "usage", kUsage, usage_text(command, line),
                   command_path(command)};
}

Failure parse_failure(const CLI::ParseError& error, const CommandLine& line,
                      const std::vector<std::string>& args) {
    (void)args;
    const CLI::App& command = reached(line.app);
    const std::string name =
        "orv" + (command_path(command).empty() ? std::string() : " " + command_path(command));
    const std::string said = error.what();
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        // CLI11 raises RequiredError both for a missing option and for a missing subcommand. The
        // option is tried first; if none is missing, the message lists the commands to choose
        // from.
        if (const CLI::Option* missing = first_missing(command)) {
            return usage_failure(missing_words(command, *missing), command, line);
        }
        std::vector<std::string> names;
        for (const CLI::App* sub : shown_commands(command)) {
            names.push_back(sub->get_name());
        }
        return usage_failure(mishap_text(usage_needs_command(name, names)), command, line);
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        const std::vector<std::string> extras = left_over(command);
        // An unknown option is reported before surplus words, since it is often what left them
        // over. A lone "-" is taken as an ordinary word, hence the size test.
        const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string& w) {
            return w.size() > 1 && w.starts_with("-");
        });
        if (option != extras.end()) {
            // Drops an attached value: "--jsn=1" is looked up as "--jsn". Without "=", find()
            // gives npos and the whole word is kept.
            const std::string typed = option->substr(0, option->find('='));
            return usage_failure(mishap_text(usage_unknown_option(
                                     name, typed, nearest_name(typed, option_names_for(command)))),
                                 command, line);
        }
        return usage_failure(mishap_text(usage_too_many(name, extras)), command, line);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // If the message names no known option, control goes on to the general case below.
        if (const CLI::Option* option = named_in(command, said)) {
            return usage_failure(mishap_text(usage_needs_value(name, typed_name(*option),
                                                               option->get_option_text())),
                                 command, line);
        }
    }
    // Whatever else CLI11 finds, in its own words.
    std::string words = said;
    if (!words.empty()) {
        // The text follows "orv ...: " and so starts in lower case. The test for empty guards
        // words[0], and the cast is needed because tolower() is undefined for negative char
        // values.
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    return usage_failure(name + ": " + words, command, line);
}

}  // namespace orv::cli
