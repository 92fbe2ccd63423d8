/*
 * Registers the `watch` command and runs it either in this process or in a detached one. The
 * parsed words land in one shared WatchArgs; the command's callback compares the two periods and
 * then hands over to one of two start functions. The background start launches a process with the
 * same settings plus --foreground, so both ways end in the same watch loop, and it returns once
 * that process shows up in the watch record, ends, or takes too long. In the foreground, a
 * file-level pointer links the stop handler to the running watch.
 */
#include <orv/cli/commands/watch.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <orv/cli/watch_view.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/detach.hpp>
#include <orv/platform/file_watch.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>
#include <orv/watch/record.hpp>
#include <orv/watch/watch.hpp>

namespace orv::cli {
namespace {

using namespace std::chrono_literals;

// The initial values are the defaults the help text states, so a change here needs the same change
// in the option descriptions in setup_watch.
struct WatchArgs {
    std::vector<std::string> agents;
    double quiet_period = 2;
    double max_delay = 60;
    std::string message_file;
    bool foreground = false;
};

// Read by the stop handlers: the watch a Ctrl-C or SIGTERM ends.
watch::WatchStop* running_stop = nullptr;

// The fraction below a millisecond is cut off, not rounded: 2.5 becomes 2500 ms and 0.0519 becomes
// 51 ms.
std::chrono::milliseconds seconds(double value) {
    return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

// The arguments the watch in the background gets: these, in the foreground.
std::vector<std::string> background_args(const WatchArgs& args, const Options& options) {
    // --foreground keeps the new process from detaching yet another one, and the explicit --home
    // makes it use the home this process resolved.
    std::vector<std::string> words = {"--home", path_text(owlery::home_location()), "watch",
                                      "--foreground"};
    // std::to_string writes six decimals, so 0.05 is passed on as --quiet-period=0.050000 and goes
    // through the same range check again.
    words.push_back("--quiet-period=" + std::to_string(args.quiet_period));
    words.push_back("--max-delay=" + std::to_string(args.max_delay));
    if (!args.message_file.empty()) {
        words.push_back("--message-file=" + args.message_file);
    }
    if (options.verbose) {
        words.push_back("-v");
    }
    if (options.json) {
        words.push_back("--json");
    }
    // After "--" the IDs can only be positional words, so one that starts with a dash is not read
    // as an option. With no agents the list simply ends here, which means every agent.
    words.push_back("--");
    words.insert(words.end(), args.agents.begin(), args.agents.end());
    return words;
}

// What the watch in the background wrote to its log after `from` bytes.
std::string written_since(const std::filesystem::path& log, std::uintmax_t from) {
    const auto text = platform::read_regular_file(log, 16 << 20);
    // A log no longer than `from` has nothing new to show. If it had 300 bytes before the start
    // and has 420 now, the last 120 are returned.
    if (!text || text->size() <= from) {
        return {};
    }
    return text->substr(static_cast<std::size_t>(from));
}

// Puts the watch in the background and waits until it holds the home's watch.
int start_in_background(const WatchArgs& args, const Options& options) {
    // A watch that already runs is reported here, before a process is started for nothing.
    if (const auto running = watch::running_watch()) {
        return print(failed(Failure{watch::ClaimRefused{running}.message()}, options));
    }
    const auto log = owlery::home_layout().home / "watch.log";
    std::error_code ec;
    // Measured before the start, so that output of earlier runs is not shown as the reason this
    // one ended. A log that does not exist yet counts as 0 bytes.
    const std::uintmax_t before =
        std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
    auto started = platform::start_detached(background_args(args, options), log);
    if (!started) {
        return print(
            failed(Failure{"cannot start the watch: " + started.error().message()}, options));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!platform::running_process_identity(*started)) {
            // It ended at once: what it said is why.
            Report report;
            report.note(written_since(log, before));
            report.code = kFailed;
            return print(report);
        }
        // The record must carry the pid of the process just started; a record left by another
        // watch does not count as success.
        if (const auto record = watch::running_watch(); record && record->pid == *started) {
            Report report;
            if (!options.quiet) {
                report.line("watching in the background (process " + std::to_string(*started) +
                            "); it writes to " + path_text(log) + "; `orv status` shows it");
            }
            return print(report);
        }
        std::this_thread::sleep_for(50ms);
    }
    return print(
        failed(Failure{"the watch did not start; " + path_text(log) + " says why"}, options));
}

// Blocks until the watch ends. Git and the agent IDs are checked first, so a bad start fails with
// a plain message before any watching begins.
int run_in_foreground(const WatchArgs& args, const Options& options) {
    if (!git_can_start()) {
        return print(failed(Failure{git_missing_words()}, options));
    }
    for (const std::string& agent : args.agents) {
        if (const std::string unknown = unknown_agent(agent); !unknown.empty()) {
            return print(failed(Failure{unknown}, options));
        }
    }
    watch::WatchOptions watch_options;
    watch_options.agents = args.agents;
    watch_options.quiet_period = seconds(args.quiet_period);
    watch_options.max_delay = seconds(args.max_delay);
    watch_options.message_file = args.message_file;
    // A line per commit and sync for a person watching it; for a service manager's journal
    // nothing but failures, unless -v.
    const bool lines = !options.quiet && (options.verbose || platform::stderr_is_terminal());
    const watch::WatchTold told = [&](const watch::WatchEvent& event) {
        // The clock is taken anew for each event, since a watch can run for days.
        const Clock clock = local_clock();
        if (options.json) {
            // std::endl flushes after each object, so a reader on a pipe gets an event when it
            // happens rather than when a buffer fills. In this mode `lines` has no say.
            std::cout << watch_event_json(event, clock).dump(-1) << std::endl;
            return;
        }
        // The settings are also fetched per event instead of once at the start. Error text is
        // printed even with --quiet; ordinary text needs `lines`.
        Report report = watch_event_text(event, stored_settings(), clock);
        for (const Said& said : report.said) {
            if (said.stream == Stream::Err) {
                std::cerr << said.text << std::flush;
            } else if (lines) {
                std::cout << said.text << std::flush;
            }
        }
    };
    // Static, so the object outlives this call: the handler stays registered and may still reach
    // it through running_stop. The pointer is set before the handler is registered, so a stop
    // request finds its target.
    static watch::WatchStop stop;
    running_stop = &stop;
    platform::on_stop_request([] {
        if (running_stop != nullptr) {
            running_stop->request();
        }
    });
    auto ran = watch::run_watch(watch_options, told, stop);
    if (!ran) {
        return print(failed(Failure{ran.error().message}, options));
    }
    return kDone;
}

}  // namespace

// CLI11 writes the parsed values into `args` after this function has returned, so the options and
// the callback need it to live on; the callback's copy of the shared pointer sees to that.
void setup_watch(CLI::App& parent, CommandLine& line) {
    auto args = std::make_shared<WatchArgs>();
    CLI::App* command = add_command(
        parent, line, "watch", "Commit agents' files as they change, and sync in the background",
        "One watch per home. Every agent when none is named, new ones as they are added. After "
        "an agent's files have been quiet for --quiet-period seconds, all their changes are one "
        "commit (its message says what changed, or is the text of --message-file); a file that "
        "keeps changing is committed at least every --max-delay seconds. The worktree's "
        ".gitignore is followed. Commits never wait for the network: the branches go to the "
        "remote in the background, many in one push. A restart commits what changed meanwhile "
        "first. Without --foreground the watch goes to the background and writes to watch.log in "
        "the home; Ctrl-C or SIGTERM ends it after the commit under way.\n\nExamples:\n  orv "
        "watch\n  orv watch quill --foreground --quiet-period 5");
    complete_as(command->add_option("ID", args->agents, line.help.column("Only these agents")),
                ValueKind::AgentId, line);
    command
        ->add_option("--quiet-period", args->quiet_period,
                     line.help.column("Seconds without a change before a commit (default 2)"))
        ->check(CLI::Range(0.05, 3600.0))
        ->option_text("SECONDS");
    command
        ->add_option("--max-delay", args->max_delay,
                     line.help.column("At most this many seconds between commits of files that "
                                      "keep changing (default 60)"))
        ->check(CLI::Range(0.1, 86400.0))
        ->option_text("SECONDS");
    command
        ->add_option("--message-file", args->message_file,
                     line.help.column("A file in each worktree whose text is the next commit's "
                                      "message (never committed; removed once used)"))
        ->option_text("NAME");
    command->add_flag("--foreground", args->foreground,
                      line.help.column("Run in this terminal, or under a service manager"));
    command->add_flag(
        "--json", line.options.json,
        line.help.column("One JSON object per line for each commit and sync (\"schema\": 1)"));
    run_with(*command, line, [args, &options = line.options] {
        // Equal values pass. The defaults take part too: --quiet-period 90 alone is refused,
        // because --max-delay is still 60.
        if (args->max_delay < args->quiet_period) {
            return print(
                failed(Failure{"--max-delay must not be shorter than --quiet-period"}, options));
        }
        return args->foreground ? run_in_foreground(*args, options)
                                : start_in_background(*args, options);
    });
}

}  // namespace orv::cli
