#pragma once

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

}  // namespace orv::cli::testing
