#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

// "Did you mean": a mistyped command word named before the parser would call it an unexpected
// argument, with the command meant, taken from the app's own commands.
namespace orv::cli {

// The nearest of `names` to a mistyped `word`, when it is near enough to be what was meant.
std::string nearest_name(std::string_view word, const std::vector<std::string>& names);

// For the words after the program's name: the first command word that names no command of the
// app (at its level: `orv sync enabel`), as the sentence that says so and, when one is near, which
// was meant. Nothing when every command word is one.
std::optional<std::string> misspelt_command(const CLI::App& app,
                                            const std::vector<std::string>& args);

}  // namespace orv::cli
