#include <orv/cli/completion.hpp>

#include <memory>
#include <span>

#include <orv/cli/help.hpp>
#include <orv/cli/report.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::cli {
namespace {

// What the line says before the word being completed.
struct Walked {
    const CLI::App* command = nullptr;      // the deepest command named
    const CLI::Option* awaiting = nullptr;  // an option whose value is the word being completed
    bool only_arguments = false;            // after "--"
    std::vector<std::string> arguments;     // the command's positional words, in order
    std::optional<std::string> home;        // --home DIR
};

Walked walk(const CommandLine& line, std::span<const std::string> before) {
    Walked walked;
    walked.command = &line.app;
    for (const std::string& word : before) {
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
        if (!walked.only_arguments && word.size() > 1 && word.starts_with("-")) {
            const CLI::Option* option = option_named(*walked.command, word);
            if (option == nullptr || !takes_value(*option)) {
                continue;
            }
            if (const std::size_t equals = word.find('='); equals != std::string::npos) {
                if (value_kind(line, *option) == ValueKind::Home) {
                    walked.home = word.substr(equals + 1);
                }
            } else {
                walked.awaiting = option;
            }
            continue;
        }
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
    for (std::size_t n = 0; n < walked.arguments.size(); ++n) {
        const CLI::Option* argument = argument_at(*walked.command, n);
        if (argument != nullptr && value_kind(line, *argument) == ValueKind::AgentId) {
            return walked.arguments[n];
        }
    }
    return std::nullopt;
}

Completion value_of(ValueKind kind, const CommandLine& line, const Walked& walked,
                    const std::string& typed, const CompletionSource& source) {
    switch (kind) {
        case ValueKind::Text:
            return {};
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
                return {Completion::Kind::Files, {}, std::move(*worktree)};
            }
            return {};
        }
    }
    return {};
}

}  // namespace

Completion complete(const CommandLine& line, const std::vector<std::string>& words,
                    const CompletionSource& source) {
    const std::string typed = words.empty() ? std::string() : words.back();
    const Walked walked = walk(line, std::span(words.data(), words.empty() ? 0 : words.size() - 1));
    if (walked.awaiting != nullptr) {
        return value_of(value_kind(line, *walked.awaiting), line, walked, typed, source);
    }
    if (!walked.only_arguments && typed.starts_with("-")) {
        return {Completion::Kind::Words, starting_with(option_names(*walked.command), typed), {}};
    }
    const CLI::App& command = *walked.command;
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
    const CLI::Option* argument = argument_at(command, walked.arguments.size());
    if (argument == nullptr) {
        return {};
    }
    return value_of(value_kind(line, *argument), line, walked, typed, source);
}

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
    }
    return "words\n";
}

namespace {

// The home on the line replaces the one of the environment, as it does for a command.
void use_home(const std::optional<std::string>& home) {
    if (home) {
        (void)use_home_dir(*home);
    }
}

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
    source.worktree = [](const std::optional<std::string>& home,
                         const std::string& agent) -> std::optional<std::filesystem::path> {
        use_home(home);
        if (tracked::id_refusal(agent)) {
            return std::nullopt;
        }
        std::filesystem::path worktree = agent_worktree(agent);
        if (!platform::exists_following_links(worktree / ".git")) {
            return std::nullopt;
        }
        return worktree;
    };
    return source;
}

}  // namespace

void setup_complete(CLI::App& parent, CommandLine& line) {
    CLI::App* complete_command = parent.add_subcommand("__complete", "");
    complete_command->group("");
    auto words = std::make_shared<std::vector<std::string>>();
    // The words come after "--", so that none is taken for an option of orv's own.
    complete_command->add_option("WORD", *words);
    run_with(*complete_command, line, [words, &line] {
        Report report;
        report.out(completion_text(complete(line, *words, home_source())));
        return print(report);
    });
}

}  // namespace orv::cli
