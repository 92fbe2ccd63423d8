#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <orv/cli/command.hpp>
#include <orv/cli/commands/agent.hpp>
#include <orv/cli/commands/commit.hpp>
#include <orv/cli/commands/log.hpp>
#include <orv/cli/commands/status.hpp>
#include <orv/cli/commands/sync.hpp>
#include <orv/cli/completion.hpp>

namespace orv::cli::testing {

// The app as the program builds it, from the commands' own setups, with the program's global
// options as main.cpp gives them (the program itself is tested from outside, in a real shell).
struct TestCommandLine {
    TestCommandLine() {
        line.app.fallthrough();
        complete_as(line.app.add_option("--home", line.home)->option_text("DIR"), ValueKind::Home,
                    line);
        line.app.add_flag("-q,--quiet", line.options.quiet);
        line.app.add_flag("-v,--verbose", line.options.verbose);
        for (const CommandSetup setup :
             {setup_agent, setup_status, setup_sync, setup_commit, setup_log, setup_complete}) {
            setup(line.app, line);
        }
    }

    CommandLine line{Help{80}};
};

// The words of a command line as the completion gets them: a line that ends in a blank completes
// a word not begun yet.
inline std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    if (line.empty() || line.ends_with(' ')) {
        words.emplace_back();
    }
    return words;
}

}  // namespace orv::cli::testing
