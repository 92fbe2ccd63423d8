/*
 * Wraps help texts to the width held in Help, and joins the help CLI11 makes for the app and for
 * its shown commands into one text, walking two levels of subcommands.
 */
#include <orv/cli/help.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>

#include <orv/cli/words.hpp>

namespace orv::cli {

std::string Help::text(std::string_view text) const {
    return wrap(text, width);
}

std::string Help::column(std::string_view text) const {
    // The floor of 30 also keeps the unsigned subtraction from wrapping round: width 80 gives 52,
    // while 58 or less gives 30.
    return wrap(text, width > kHelpColumn + 30 ? width - kHelpColumn : 30);
}

bool is_hidden(const CLI::App& command) {
    return command.get_group().empty();
}

std::string full_help(CLI::App& app) {
    std::string text = app.help();
    const auto add = [&text](CLI::App* command, const std::string& parent) {
        text += "\n" + parent + " " + command->get_name() + ":\n";
        const std::string help = command->help(parent);
        // With no newline left, end is the size, so start passes it and the loop stops.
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
    const auto shown = [](CLI::App* command) { return !is_hidden(*command); };
    for (CLI::App* sub : app.get_subcommands(shown)) {
        const auto nested = sub->get_subcommands(shown);
        // A group gets no section of its own here; its shown commands do.
        if (nested.empty()) {
            add(sub, "orv");
        }
        for (CLI::App* inner : nested) {
            add(inner, "orv " + sub->get_name());
        }
    }
    return text;
}

}  // namespace orv::cli
