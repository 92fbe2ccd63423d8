#include <orv/git/runner.hpp>

#include <system_error>
#include <utility>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/run_marker.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/limited_run.hpp>
#include <orv/platform/process.hpp>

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
    // settle keeps standard error untrimmed, so this text can end in git's own line break.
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
    // Every alternative of GitError must have this member, or the visitor does not compile.
    return std::visit([](const auto& variant) { return variant.message(); }, error);
}

std::string debug(const GitError& error) {
    return std::visit([](const auto& variant) { return variant.debug(); }, error);
}

namespace {

std::expected<std::string, GitError> settle(platform::LimitedRun& run, bool raw_output) {
    if (!run.finished) {
        return std::unexpected(WaitFailed{run.finished.error()});
    }
    // A child ended by the watchdog may still report success if it finished just before the
    // kill; the limit was exceeded all the same.
    if (run.timed_out) {
        return std::unexpected(TimedOut{});
    }
    if (run.finished->status.success()) {
        if (raw_output) {
            return std::move(run.finished->out);
        }
        return std::string(base::trim(base::decode_utf8_lossy(run.finished->out)));
    }
    return std::unexpected(NonZeroExit{base::decode_utf8_lossy(run.finished->err)});
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// "-C <dir>", the library's settings, then the run's own arguments: on the library's repository.
std::vector<std::string> full_args(const GitRun& run) {
    if (run.place == Place::Outside) {
        return run.args;
    }
    std::vector<std::string> full = {"-C", platform::path_to_utf8_lossy(run.dir)};
    const std::vector<std::string> settings = own_repository_settings();
    full.insert(full.end(), settings.begin(), settings.end());
    full.insert(full.end(), run.args.begin(), run.args.end());
    return full;
}

std::expected<std::string, GitError> run_child(const GitRun& run) {
    const EnvPairs repository = run.place == Place::Outside ? EnvPairs{} : repository_at(run.dir);
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = full_args(run);
    launch.input = run.input ? platform::Stdio::Pipe : platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Pipe;
    // A configuration lookup made for the environment (see git_env.hpp) is part of the run and
    // shares its limit.
    const auto env_started = std::chrono::steady_clock::now();
    auto no_prompt = no_prompt_env_for(launch.args, run.limit, repository);
    if (!no_prompt) {
        return std::unexpected(no_prompt.error());
    }
    launch.removed_env = dropped_caller_variables();
    launch.extra_env = own_run_env(repository);
    launch.extra_env.insert(launch.extra_env.end(), no_prompt->begin(), no_prompt->end());
    launch.extra_env.insert(launch.extra_env.end(), run.env.begin(), run.env.end());
    const auto limit = run.limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - env_started);
    auto ran = platform::run_limited(launch, run.input.value_or(std::string()), limit);
    if (!ran) {
        return std::unexpected(SpawnFailed{});
    }
    return settle(*ran, run.raw_output);
}

std::optional<fs::file_time_type> lock_modified_at(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional(time);
}

// A marked run in a worktree: the marker lies in the worktree's administrative directory, beside
// the index lock. A worktree without one gets no marker: git refuses to run there anyway.
std::expected<std::string, GitError> run_in_worktree(const GitRun& run) {
    const std::optional<fs::path> git_dir = git_dir_of(run.dir);
    if (!git_dir) {
        return run_child(run);
    }
    const fs::path lock = *git_dir / "index.lock";
    const auto before = lock_modified_at(lock);
    const RunMarker marker(*git_dir, run.limit);
    auto result = run_child(run);
    if (!result && std::holds_alternative<TimedOut>(result.error())) {
        // A lock that was not there when the run started, or is not the one that was, is the
        // run's own. (A person's git that took the lock in the same moments would lose it; one
        // that held it before keeps it.)
        std::error_code ec;
        if (const auto after = lock_modified_at(lock);
            after && after != before && fs::remove(lock, ec) && !ec) {
            platform::write_stderr(
                "tracked: removed index.lock left by a git run ended at its time limit at " +
                platform::path_to_utf8_lossy(lock) + "\n");
        }
    }
    return result;
}

}  // namespace

std::expected<std::string, GitError> run_git(const GitRun& run) {
    if (!run.takes_locks || run.place == Place::Outside) {
        return run_child(run);
    }
    if (run.place == Place::Worktree) {
        return run_in_worktree(run);
    }
    const RunMarker marker(run.dir, run.limit);
    return run_child(run);
}

}  // namespace orv::git
