#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <orv/cli/command.hpp>

// The shell's completion, answered by the program from its own command line (the app the
// commands' setups build), so the commands and options offered are exactly those it accepts.
// The bash script (orv.bash-completion) only asks `orv __complete -- WORD...` and shows the
// answer: what it offers for an agent, a file or a directory is decided here.
namespace orv::cli {

struct Completion {
    enum class Kind {
        Words,        // `words`: the candidates, each starting with what was typed
        Files,        // the files of `directory` (an agent's worktree), listed by worktree_paths
        Directories,  // directories, from where the shell is
        Paths,        // `words`: paths of an agent's worktree, a directory's ending in "/"
        Commits,      // `words`: "<short id>\t<subject>", newest first
    };
    Kind kind = Kind::Words;
    std::vector<std::string> words;
    std::filesystem::path directory;
    bool operator==(const Completion&) const = default;
};

// What completion reads of the home: read only when a word is an agent or its file.
struct CompletionSource {
    // The agents of the home, of the home the line names with --home when it does.
    std::function<std::vector<std::string>(const std::optional<std::string>& home)> agents;
    // The agent's worktree, when it has one.
    std::function<std::optional<std::filesystem::path>(const std::optional<std::string>& home,
                                                       const std::string& agent)>
        worktree;
    // The agent's recent commits: short id and subject, newest first.
    std::function<std::vector<std::pair<std::string, std::string>>(
        const std::optional<std::string>& home, const std::string& agent)>
        commits;
};

// `words`: the line's words after the program's name, the last one the word being completed
// (empty when nothing is typed of it yet). Options are offered only once a "-" is typed, and then
// exactly the options of the command the line names.
Completion complete(const CommandLine& line, const std::vector<std::string>& words,
                    const CompletionSource& source);

// The answer as the bash script reads it: a line naming the kind ("words", "files",
// "directories", "paths", "commits"), then the candidates or the directory, one a line.
std::string completion_text(const Completion& completion);

// The word being typed as the shell will take it: its quotes and backslashes undone ("my\ fi",
// "'my fi" and "\"my fi" are all "my fi").
std::string shell_unquoted(std::string_view typed);

// The paths of `worktree` that complete `typed` (as the shell will take it): the entries of the
// directory it names that begin with what follows its last "/", that directory's path before
// each, a directory's with "/" after it; never .git, nor the library's own info.json at the top;
// entries that begin with "." only once a "." is typed; nothing for a path with ".." in it.
std::vector<std::string> worktree_paths(const std::filesystem::path& worktree,
                                        std::string_view typed);

// `orv __complete`: hidden from help and "did you mean".
void setup_complete(CLI::App& parent, CommandLine& line);

}  // namespace orv::cli
