#pragma once

#include <string>

#include <orv/cli/command.hpp>
#include <orv/cli/report.hpp>

// A command's usage, as a usage error, `orv help` and the man page show it: read from the
// command's own definition.
namespace orv::cli {

// The command's words after "orv": "sync enable"; empty for the program itself.
std::string command_path(const CLI::App& command);

// One line per form: "orv commit ID PATH... -m MESSAGE [--json]"; a group lists itself (when
// it runs alone) and each of its commands. Required options show as they are typed, optional
// ones in brackets; the program's own options only on the program's line.
std::vector<std::string> usage_forms(const CLI::App& command, const CommandLine& line);

// The forms as a usage error shows them: "usage: orv ...", further forms under it, each line
// ended.
std::string usage_text(const CLI::App& command, const CommandLine& line);

// A usage error (exit 2) of `command`, the app it was found in.
Failure usage_failure(std::string message, const CLI::App& command, const CommandLine& line);

// What CLI11 refused of the line (`args`, the words after the program's name), in orv's words:
// what is missing, unknown or too much, and the usage of the command it was meant for.
Failure parse_failure(const CLI::ParseError& error, const CommandLine& line,
                      const std::vector<std::string>& args);

}  // namespace orv::cli
