// A writer of the library for tests that need several processes on one home: each run is one
// program of a person's setup (an agent, a command line) doing what such a program does. It
// prints one line per step and flushes it, so a test that kills it knows how far it got.
//
//   writer commit AGENT PREFIX ROUNDS   write PREFIX-<n>.txt into the agent's worktree and commit
//                                       it, ROUNDS times ("wrote <name>", then "committed <name>"
//                                       or "failed <name>: <message>")
//   writer commit-forever AGENT PREFIX [PAUSE_MS]  the same until killed, pausing that long
//                                       after each commit
//   writer record failure|abort ROUNDS  record a failed sync outcome / an aborted rebase
//   writer run-git LIMIT_MS ARGS...     one run_git with that limit ("started", then the result)
//   writer die-in-run DIR LIMIT_MS      leave the marker of a git run in DIR with that limit, and
//   end
//                                       as a process killed during the run would ("marked")

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <orv/git/run_marker.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using namespace orv;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool commit_one(const std::string& agent, const std::string& name) {
    auto worktree = tracked::ensure_agent_worktree(agent);
    if (!worktree) {
        say("failed " + name + ": " + tracked::message(worktree.error()));
        return false;
    }
    if (!platform::write_file(*worktree / name, name + "\n")) {
        say("failed " + name + ": cannot write");
        return false;
    }
    say("wrote " + name);
    auto committed = tracked::commit_agent_payload(agent, std::vector<std::string>{name}, name);
    say(committed ? "committed " + name
                  : "failed " + name + ": " + tracked::message(committed.error()));
    return committed.has_value();
}

int commit_rounds(const std::string& agent, const std::string& prefix, long rounds,
                  long pause_ms = 0) {
    int failures = 0;
    for (long n = 0; rounds < 0 || n < rounds; ++n) {
        failures += commit_one(agent, prefix + "-" + std::to_string(n) + ".txt") ? 0 : 1;
        if (pause_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    return failures == 0 ? 0 : 1;
}

int record(const std::string& kind, long rounds) {
    for (long n = 0; n < rounds; ++n) {
        if (kind == "failure") {
            sync::record_sync_outcome(std::unexpected(git::GitError{git::TimedOut{}}));
        } else {
            sync::record_aborted_rebase();
        }
    }
    say("recorded " + std::to_string(rounds));
    return 0;
}

int run_git(long limit_ms, const std::vector<std::string>& args) {
    say("started");
    auto result = git::run_git({.args = args, .limit = std::chrono::milliseconds(limit_ms)});
    say(result ? "ok" : "failed " + git::debug(result.error()));
    return result ? 0 : 1;
}

[[noreturn]] void die_in_run(const std::string& dir, long limit_ms) {
    // Never destroyed: the process ends inside the run.
    new git::RunMarker(platform::path_from_utf8(dir), std::chrono::milliseconds(limit_ms));
    say("marked");
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The lines are read back byte for byte: no "\r" before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "commit") {
        return commit_rounds(args[1], args[2], std::stol(args[3]));
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "commit-forever") {
        return commit_rounds(args[1], args[2], -1, args.size() == 4 ? std::stol(args[3]) : 0);
    }
    if (args.size() == 3 && args[0] == "record") {
        return record(args[1], std::stol(args[2]));
    }
    if (args.size() == 3 && args[0] == "die-in-run") {
        die_in_run(args[1], std::stol(args[2]));
    }
    if (args.size() >= 2 && args[0] == "run-git") {
        return run_git(std::stol(args[1]), std::vector<std::string>(args.begin() + 2, args.end()));
    }
    std::fputs("usage: writer commit|commit-forever|record|run-git|die-in-run ...\n", stderr);
    return 2;
}
