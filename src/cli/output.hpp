#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <orv/cli/report.hpp>
#include <orv/platform/env.hpp>

// Output for a person at a terminal, as git gives it: long output through a pager, and colour,
// only where a person reads it and nobody said no.
namespace orv::cli {

enum class ColourWhen { Auto, Always, Never };

// "auto", "always", "never" (and git's "true"/"false"); nothing for anything else.
std::optional<ColourWhen> colour_when_from(std::string_view text);

// Always and never as said; auto: on a terminal that is not "dumb", unless NO_COLOR is set to
// anything but empty text.
bool use_colour(ColourWhen when, bool stdout_terminal, const platform::EnvLookup& env);

// The pager a person chose: ORV_PAGER, else PAGER, else "less -FRX" (as git). Nothing when the
// choice is empty text or "cat": the output is written as it is.
std::optional<std::string> pager_command(const platform::EnvLookup& env);

// What the pager is started with besides the command: less and lv told to pass colour through
// and to quit at once when everything fits, unless the person set LESS or LV.
std::vector<std::pair<std::string, std::string>> pager_env(const platform::EnvLookup& env);

// Writes the report; with a pager, its standard error first and its standard output through the
// pager (written directly when the pager cannot be started).
int print_through(const Report& report, const std::optional<std::string>& pager);

// What a part of a diff or a log is, for its colour.
enum class Paint { Commit, Header, Hunk, Added, Removed };

// `text` in the colour of `paint` when `colour`, else as it is.
std::string paint(std::string_view text, Paint paint, bool colour);

}  // namespace orv::cli
