/*
 * Works out what a shell may offer for the word being typed on an `orv` command line, and prints
 * it for the shell's completion script. The last word is the one being completed; the words before
 * it are walked to find the command, its positional words, a pending option and the home. From
 * that state one source is chosen: an option's value, option names, subcommands or a positional
 * argument's value. Agents, commits and worktrees come through a CompletionSource, which keeps the
 * choice apart from the lookups in the home. The result goes out as a line naming its kind,
 * followed by its entries.
 */
#include <orv/cli/completion.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include <orv/cli/help.hpp>
#include <orv/cli/report.hpp>
#include <orv/ops/history.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::cli {
namespace {

// What the line says before the word being completed.
struct Walked {
    // Starts at the app itself and is not null after walk().
    const CLI::App* command = nullptr;      // the deepest command named
    const CLI::Option* awaiting = nullptr;  // an option whose value is the word being completed
    bool only_arguments = false;            // after "--"
    std::vector<std::string> arguments;     // the command's positional words, in order
    std::optional<std::string> home;        // --home DIR
};

// Reads the words from left to right. In `--home /x sync now quill`, --home becomes the awaited
// option, /x its value and the home, sync and now lead down to the subcommand, and quill is left
// as the first argument.
Walked walk(const CommandLine& line, std::span<const std::string> before) {
    Walked walked;
    walked.command = &line.app;
    for (const std::string& word : before) {
        // Comes before all other checks: the word after an option that takes a value is that
        // value, even if it looks like an option or is "--".
        if (walked.awaiting != nullptr) {
            if (value_kind(line, *walked.awaiting) == ValueKind::Home) {
                walked.home = word;
            }
            walked.awaiting = nullptr;
            continue;
        }
        if (!walked.only_arguments && word == "--") {
            walked.only_arguments = true;
            continue;
        }
        // A lone "-" is an ordinary word, hence the size check.
        if (!walked.only_arguments && word.size() > 1 && word.starts_with("-")) {
            const CLI::Option* option = option_named(*walked.command, word);
            if (option == nullptr || !takes_value(*option)) {
                // An unknown option is skipped like a flag, so the word after it is read on its
                // own.
                continue;
            }
            // In the --name=value form the value is already in this word, so nothing is awaited
            // afterwards.
            if (const std::size_t equals = word.find('='); equals != std::string::npos) {
                if (value_kind(line, *option) == ValueKind::Home) {
                    walked.home = word.substr(equals + 1);
                }
            } else {
                walked.awaiting = option;
            }
            continue;
        }
        // Subcommands are looked up only until the first positional word; after that, a word that
        // happens to equal a command's name stays an argument.
        if (!walked.only_arguments && walked.arguments.empty()) {
            if (const CLI::App* command = command_named(*walked.command, word)) {
                walked.command = command;
                continue;
            }
        }
        walked.arguments.push_back(word);
    }
    return walked;
}

// An empty `typed` keeps every word. The comparison is case-sensitive.
std::vector<std::string> starting_with(std::vector<std::string> words, std::string_view typed) {
    std::erase_if(words, [typed](const std::string& word) { return !word.starts_with(typed); });
    return words;
}

// Every name of every option the command itself takes: "-m", "--message", ...
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options({})) {
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
    }
    return names;
}

// The positional argument the n-th positional word of `command` is given to.
const CLI::Option* argument_at(const CLI::App& command, std::size_t n) {
    for (const CLI::Option* option : command.get_options({})) {
        if (!option->get_positional()) {
            continue;
        }
        // Each positional takes up to its maximum number of words before the next one gets any. If
        // the first takes 1 and the second 2, then n = 2 becomes 1 after the first and falls to
        // the second; n = 3 is past both and gives null.
        const auto takes = static_cast<std::size_t>(option->get_items_expected_max());
        if (n < takes) {
            return option;
        }
        n -= takes;
    }
    return nullptr;
}

// The agent a command's words name: the word given to its agent argument.
std::optional<std::string> agent_named(const CommandLine& line, const Walked& walked) {
    // The first word that falls to an agent argument wins, so with several IDs on the line the
    // later ones are not considered.
    for (std::size_t n = 0; n < walked.arguments.size(); ++n) {
        const CLI::Option* argument = argument_at(*walked.command, n);
        if (argument != nullptr && value_kind(line, *argument) == ValueKind::AgentId) {
            return walked.arguments[n];
        }
    }
    return std::nullopt;
}

// Needs an agent named earlier on the line, since commits are looked up per agent.
Completion commits_of(const CommandLine& line, const Walked& walked, const std::string& typed,
                      const CompletionSource& source) {
    const std::optional<std::string> agent = agent_named(line, walked);
    // A colon means the commit part is finished and a path follows, for which nothing is offered.
    if (!agent || !source.commits || typed.find(':') != std::string::npos) {
        return {};
    }
    std::vector<std::string> words;
    for (const auto& [commit, subject] : source.commits(walked.home, *agent)) {
        if (commit.starts_with(typed)) {
            // The tab separates the commit from its subject; only the commit is matched against
            // what was typed.
            words.push_back(commit + "\t" + subject);
        }
    }
    return {Completion::Kind::Commits, std::move(words), {}};
}

// `orv help sync e`: the commands under those the words so far name.
Completion commands_of(const CommandLine& line, const Walked& walked, const std::string& typed) {
    const CLI::App* level = &line.app;
    for (const std::string& word : walked.arguments) {
        // Each word must name a command below the previous one; the first that does not ends the
        // search with nothing to offer.
        level = command_named(*level, word);
        if (level == nullptr) {
            return {};
        }
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : level->get_subcommands({})) {
        if (!is_hidden(*sub)) {
            names.push_back(sub->get_name());
        }
    }
    return {Completion::Kind::Words, starting_with(std::move(names), typed), {}};
}

// Turns the kind of value expected into candidates. The directory kinds carry no entries, only the
// kind itself.
Completion value_of(ValueKind kind, const CommandLine& line, const Walked& walked,
                    const std::string& typed, const CompletionSource& source) {
    switch (kind) {
        case ValueKind::Text:
            return {};
        case ValueKind::Commit:
        case ValueKind::CommitPath:
            return commits_of(line, walked, typed, source);
        case ValueKind::CommitOrFile:
            // After "--" the word can only be a file, as in git, so the case is handed on as
            // AgentFile.
            if (walked.only_arguments) {
                return value_of(ValueKind::AgentFile, line, walked, typed, source);
            }
            return commits_of(line, walked, typed, source);
        case ValueKind::Command:
            return commands_of(line, walked, typed);
        case ValueKind::Directory:
        case ValueKind::Home:
            return {Completion::Kind::Directories, {}, {}};
        case ValueKind::AgentId:
            return {Completion::Kind::Words, starting_with(source.agents(walked.home), typed), {}};
        case ValueKind::AgentFile: {
            const std::optional<std::string> agent = agent_named(line, walked);
            if (!agent) {
                return {};
            }
            if (auto worktree = source.worktree(walked.home, *agent)) {
                // Only the directory is handed back here; setup_complete lists its paths
                // afterwards.
                return {Completion::Kind::Files, {}, std::move(*worktree)};
            }
            return {};
        }
    }
    return {};
}

}  // namespace

// The order of the checks matters: an awaited value comes first, so typing "-" there does not
// bring up option names, and those in turn come before subcommands and arguments.
Completion complete(const CommandLine& line, const std::vector<std::string>& words,
                    const CompletionSource& source) {
    const std::string typed = words.empty() ? std::string() : words.back();
    // With no words the span is empty; the test keeps size() - 1 from wrapping around at zero.
    const Walked walked = walk(line, std::span(words.data(), words.empty() ? 0 : words.size() - 1));
    if (walked.awaiting != nullptr) {
        return value_of(value_kind(line, *walked.awaiting), line, walked, typed, source);
    }
    if (!walked.only_arguments && typed.starts_with("-")) {
        return {Completion::Kind::Words, starting_with(option_names(*walked.command), typed), {}};
    }
    const CLI::App& command = *walked.command;
    // Before any argument, a command with subcommands offers just those, not values for a
    // positional of its own.
    if (!walked.only_arguments && walked.arguments.empty() &&
        !command.get_subcommands({}).empty()) {
        std::vector<std::string> names;
        for (const CLI::App* sub : command.get_subcommands({})) {
            if (!is_hidden(*sub)) {
                names.push_back(sub->get_name());
            }
        }
        return {Completion::Kind::Words, starting_with(std::move(names), typed), {}};
    }
    // The words already given are counted, so their number is the index of the one being typed.
    // Null means the command takes no more.
    const CLI::Option* argument = argument_at(command, walked.arguments.size());
    if (argument == nullptr) {
        return {};
    }
    return value_of(value_kind(line, *argument), line, walked, typed, source);
}

// The first line names the kind and each further line is one entry, so the words sync and status
// become "words", "sync" and "status" on three lines. Files carries its directory as the single
// entry.
std::string completion_text(const Completion& completion) {
    switch (completion.kind) {
        case Completion::Kind::Words: {
            std::string text = "words\n";
            for (const std::string& word : completion.words) {
                text += word + "\n";
            }
            return text;
        }
        case Completion::Kind::Files:
            return "files\n" + platform::path_to_utf8_lossy(completion.directory) + "\n";
        case Completion::Kind::Directories:
            return "directories\n";
        case Completion::Kind::Paths:
        case Completion::Kind::Commits: {
            std::string text = completion.kind == Completion::Kind::Paths ? "paths\n" : "commits\n";
            for (const std::string& word : completion.words) {
                text += word + "\n";
            }
            return text;
        }
    }
    return "words\n";
}

std::string shell_unquoted(std::string_view typed) {
    std::string text;
    char quote = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        // Inside single quotes nothing but the closing quote is special, so a backslash there is
        // kept.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                text += c;
            }
        } else if (c == '\\' && i + 1 < typed.size() &&
                   (quote == 0 || std::string_view("\"\\$`").contains(typed[i + 1]))) {
            // Outside quotes a backslash makes whatever follows literal. Inside double quotes it
            // does so only before a double quote, backslash, dollar sign or backtick, and is
            // otherwise kept. One at the very end has nothing to escape and is kept too.
            text += typed[++i];
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else {
            text += c;
        }
    }
    return text;
}

// Lists the entries of one directory level that match. For docs/re the directory part is docs/ and
// the name part is re, so an entry readme.md comes back as docs/readme.md, without quoting.
std::vector<std::string> worktree_paths(const std::filesystem::path& worktree,
                                        std::string_view typed) {
    namespace fs = std::filesystem;
    const std::string path = shell_unquoted(typed);
    const std::size_t slash = path.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name_part = slash == std::string::npos ? path : path.substr(slash + 1);
    fs::path dir = worktree;
    for (const fs::path& part : platform::path_from_utf8(dir_part)) {
        if (part == ".." || part == ".git") {
            return {};
        }
        // A trailing slash gives an empty last part, which adds nothing to the directory.
        if (!part.empty() && part != ".") {
            dir /= part;
        }
    }
    std::vector<std::string> found;
    std::error_code ec;
    // A directory that cannot be opened sets `ec`, and the loop ends with nothing found.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = platform::path_to_utf8_lossy(it->path().filename());
        // Dot names show up only once a dot has been typed. info.json is left out only when no
        // directory part was typed, so docs/info.json is still offered.
        if (!name.starts_with(name_part) || name == ".git" ||
            (name.starts_with(".") && !name_part.starts_with(".")) ||
            (dir_part.empty() && name == "info.json")) {
            continue;
        }
        // The link itself is examined, not its target, so a symlink to a directory gets no slash.
        const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
        found.push_back(dir_part + name + (is_dir ? "/" : ""));
    }
    // Directory iteration has no defined order; sorting makes the output stable.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// The home on the line replaces the one of the environment, as it does for a command.
void use_home(const std::optional<std::string>& home) {
    if (home) {
        (void)use_home_dir(*home);
    }
}

// Each lookup applies the line's home first, because it is the walked words, not orv's own option
// parsing, that hold it.
CompletionSource home_source() {
    CompletionSource source;
    source.agents = [](const std::optional<std::string>& home) {
        use_home(home);
        std::vector<std::string> ids;
        for (const ops::KnownAgent& known : existing_agents()) {
            ids.push_back(known.id);
        }
        return ids;
    };
    source.commits = [](const std::optional<std::string>& home, const std::string& agent) {
        use_home(home);
        std::vector<std::pair<std::string, std::string>> commits;
        // The ID comes from an unfinished command line, so it is checked before it is used to find
        // anything; a refused one yields an empty list.
        if (tracked::id_refusal(agent)) {
            return commits;
        }
        // A look at what is there: a home that is not there has none, and none is made.
        constexpr std::size_t kOffered = 50;
        if (auto history = ops::agent_history(agent, std::nullopt, kOffered)) {
            for (const ops::HistoryEntry& entry : *history) {
                commits.emplace_back(entry.short_commit, entry.subject);
            }
        }
        return commits;
    };
    source.worktree = [](const std::optional<std::string>& home,
                         const std::string& agent) -> std::optional<std::filesystem::path> {
        use_home(home);
        if (tracked::id_refusal(agent)) {
            return std::nullopt;
        }
        std::filesystem::path worktree = agent_worktree(agent);
        // A worktree is offered only if it has a .git entry, so a mistyped agent leads to no
        // listing.
        if (!platform::exists_following_links(worktree / ".git")) {
            return std::nullopt;
        }
        return worktree;
    };
    return source;
}

}  // namespace

// The empty group name keeps the command out of CLI11's help. The last WORD is what is being
// completed, so the caller passes an empty one to start a new word: sync alone completes "sync"
// itself, while sync and an empty word list what is under it.
void setup_complete(CLI::App& parent, CommandLine& line) {
    CLI::App* complete_command = parent.add_subcommand("__complete", "");
    complete_command->group("");
    auto words = std::make_shared<std::vector<std::string>>();
    // The words come after "--", so that none is taken for an option of orv's own.
    complete_command->add_option("WORD", *words);
    // The callback runs after this function returns, so it shares ownership of `words`; `line` is
    // held by reference and must outlive it.
    run_with(*complete_command, line, [words, &line] {
        Completion completion = complete(line, *words, home_source());
        // The worktree's paths are listed here rather than by the shell: quoted names, a "/"
        // after a directory, and nothing of git's or the library's own.
        if (completion.kind == Completion::Kind::Files) {
            completion = {Completion::Kind::Paths,
                          worktree_paths(completion.directory, words->empty() ? "" : words->back()),
                          {}};
        }
        Report report;
        report.out(completion_text(completion));
        return print(report);
    });
}

}  // namespace orv::cli
