/*
 * Finds the first word on a command line that names no command and words the error, with a
 * suggestion when one is close. The walk goes down the app's command tree as it reads the words,
 * skipping options and their values, and stops where a command's own arguments begin. At the word
 * that fails, the visible commands of that level are ranked by edit distance.
 */
#include <orv/cli/close_match.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>

#include <orv/base/utf8.hpp>
#include <orv/cli/command.hpp>
#include <orv/cli/help.hpp>

namespace orv::cli {
namespace {

// Edits (insert, delete, replace, swap two neighbours) that make one word the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // `d[i][j]` is the distance between the first `i` characters of `a` and the first `j` of `b`;
    // the first row and column are pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit instead of two: "enabel" is at distance 1 from
            // "enable".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// A name that begins with the word wins at once, whatever its distance: "stat" gives "status"
// though it is two edits away. Otherwise the smallest distance wins, and the earlier name on a
// tie. With no names the result is empty.
std::string nearest_name(std::string_view word, const std::vector<std::string>& names) {
    std::string best;
    std::size_t best_distance = 0;
    for (const std::string& name : names) {
        if (!word.empty() && name.starts_with(word)) {
            return name;
        }
        // Lowercased first, so that capitals do not count as edits.
        const std::size_t distance = edit_distance(base::ascii_lower(word), name);
        if (best.empty() || distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    // One slip in a short word, two in a longer one.
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    return best_distance <= allowed ? best : std::string();
}

std::optional<std::string> misspelt_command(const CLI::App& app,
                                            const std::vector<std::string>& args) {
    const CLI::App* level = &app;
    // Grows together with `level`, so that the message names the group reached: for `orv sync
    // enabel` it speaks of an `orv sync` command.
    std::string said = app.get_name();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (word == "--") {
            return std::nullopt;
        }
        if (word.starts_with("-")) {
            // An option's value is not a command word.
            const CLI::Option* option = option_named(*level, word);
            if (option != nullptr && takes_value(*option) &&
                word.find('=') == std::string_view::npos) {
                // Skips the value as well: in `--home sync status`, "sync" is the directory and
                // "status" the first command word.
                ++i;
            }
            continue;
        }
        const auto commands = level->get_subcommands({});
        if (commands.empty()) {
            return std::nullopt;  // a command's own arguments follow
        }
        if (const CLI::App* named = command_named(*level, word)) {
            said += " " + std::string(word);
            level = named;
            continue;
        }
        std::vector<std::string> names;
        for (const CLI::App* command : commands) {
            // Hidden commands are accepted when typed, as the lookup above does not filter them,
            // but they are not suggested.
            if (!is_hidden(*command)) {
                names.push_back(command->get_name());
            }
        }
        const std::string near = nearest_name(word, names);
        return "'" + std::string(word) + "' is not an `" + said + "` command" +
               (near.empty() ? "" : "; did you mean `" + said + " " + near + "`?") + "\nRun `" +
               said + " --help` for the list.";
    }
    return std::nullopt;
}

}  // namespace orv::cli
