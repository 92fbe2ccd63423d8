#include "common/git/runner.hpp"

#include <utility>
#include <vector>

#include "common/base/utf8.hpp"
#include "common/git/git_env.hpp"
#include "common/git/watchdog.hpp"
#include "platform/process.hpp"

namespace orv::git {

std::string SpawnFailed::message() const {
    return "git could not be started";
}

std::string SpawnFailed::debug() const {
    return "SpawnFailed";
}

std::string TimedOut::message() const {
    return "git timed out";
}

std::string TimedOut::debug() const {
    return "TimedOut";
}

std::string NonZeroExit::message() const {
    return "git exited unsuccessfully: " + stderr_text;
}

std::string NonZeroExit::debug() const {
    return "NonZeroExit(" + base::debug_quote(stderr_text) + ")";
}

std::string WaitFailed::message() const {
    return "waiting for git failed: " + error.message();
}

std::string WaitFailed::debug() const {
    return "WaitFailed(" + error.debug() + ")";
}

std::string message(const GitError& error) {
    return std::visit([](const auto& variant) { return variant.message(); }, error);
}

std::string debug(const GitError& error) {
    return std::visit([](const auto& variant) { return variant.debug(); }, error);
}

namespace {

std::expected<std::string, GitError> settle(
    const std::expected<platform::Finished, base::IoError>& finished, bool timed_out) {
    if (!finished) {
        return std::unexpected(WaitFailed{finished.error()});
    }
    // A child ended by the watchdog may still report success if it finished just before the
    // kill; the limit was exceeded all the same.
    if (timed_out) {
        return std::unexpected(TimedOut{});
    }
    if (finished->status.success()) {
        return std::string(base::trim(base::decode_utf8_lossy(finished->out)));
    }
    return std::unexpected(NonZeroExit{base::decode_utf8_lossy(finished->err)});
}

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args.assign(args.begin(), args.end());
    launch.input = input ? platform::Stdio::Pipe : platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Pipe;
    // A configuration lookup made for the environment (see git_env.hpp) is part of the run and
    // shares its limit.
    const auto env_started = std::chrono::steady_clock::now();
    auto env = no_prompt_env_for(args, limit);
    if (!env) {
        return std::unexpected(env.error());
    }
    launch.extra_env = std::move(*env);
    limit -= std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - env_started);

    auto child = platform::start_process(launch);
    if (!child) {
        return std::unexpected(SpawnFailed{});
    }
    // The input goes in before the clock starts: the limit is for git's own work.
    if (input) {
        platform::feed_input_and_close(*child, *input);
    }
    Watchdog watchdog(platform::kill_target(*child), limit);
    auto finished = platform::wait_for_exit(*child);
    const bool timed_out = watchdog.finish();
    // Only now may the id pass to another process: the watchdog can no longer use it.
    platform::release(*child);
    return settle(finished, timed_out);
}

}  // namespace orv::git
