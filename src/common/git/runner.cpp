#include "common/git/runner.hpp"

#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "common/git/git_env.hpp"
#include "common/git/identity.hpp"
#include "common/git/limited_run.hpp"
#include "platform/fs.hpp"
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

enum class OutputForm { Answer, Bytes };

std::expected<std::string, GitError> settle(LimitedRun& run, OutputForm form) {
    if (!run.finished) {
        return std::unexpected(WaitFailed{run.finished.error()});
    }
    // A child ended by the watchdog may still report success if it finished just before the
    // kill; the limit was exceeded all the same.
    if (run.timed_out) {
        return std::unexpected(TimedOut{});
    }
    if (run.finished->status.success()) {
        if (form == OutputForm::Bytes) {
            return std::move(run.finished->out);
        }
        return std::string(base::trim(base::decode_utf8_lossy(run.finished->out)));
    }
    return std::unexpected(NonZeroExit{base::decode_utf8_lossy(run.finished->err)});
}

std::expected<std::string, GitError> run_git_as(const EnvPairs& repository,
                                                std::span<const std::string> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit, OutputForm form) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args.assign(args.begin(), args.end());
    launch.input = input ? platform::Stdio::Pipe : platform::Stdio::Null;
    launch.output = platform::Stdio::Pipe;
    launch.error = platform::Stdio::Pipe;
    // A configuration lookup made for the environment (see git_env.hpp) is part of the run and
    // shares its limit.
    const auto env_started = std::chrono::steady_clock::now();
    auto no_prompt = no_prompt_env_for(args, limit, repository);
    if (!no_prompt) {
        return std::unexpected(no_prompt.error());
    }
    launch.removed_env = dropped_caller_variables();
    launch.extra_env = own_run_env(repository);
    launch.extra_env.insert(launch.extra_env.end(), no_prompt->begin(), no_prompt->end());
    limit -= std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - env_started);
    auto run = run_limited(launch, input.value_or(std::string_view{}), limit);
    if (!run) {
        return std::unexpected(SpawnFailed{});
    }
    return settle(*run, form);
}

// "-C <dir>" and the library's own settings in front of `args`, the repository at `dir` named.
std::expected<std::string, GitError> run_git_in_as(const std::filesystem::path& dir,
                                                   std::span<const std::string> args,
                                                   std::optional<std::string_view> input,
                                                   std::chrono::milliseconds limit,
                                                   OutputForm form) {
    std::vector<std::string> full = {"-C", platform::path_to_utf8_lossy(dir)};
    const std::vector<std::string> settings = own_repository_settings();
    full.insert(full.end(), settings.begin(), settings.end());
    full.insert(full.end(), args.begin(), args.end());
    return run_git_as(repository_at(dir), full, input, limit, form);
}

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
    return run_git_on({}, args, input, limit);
}

std::expected<std::string, GitError> run_git_on(const EnvPairs& repository,
                                                std::span<const std::string> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit) {
    return run_git_as(repository, args, input, limit, OutputForm::Answer);
}

std::expected<std::string, GitError> run_git_in(const std::filesystem::path& dir,
                                                std::initializer_list<std::string_view> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit) {
    const std::vector<std::string> owned(args.begin(), args.end());
    return run_git_in(dir, owned, input, limit);
}

std::expected<std::string, GitError> run_git_in(const std::filesystem::path& dir,
                                                std::span<const std::string> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit) {
    return run_git_in_as(dir, args, input, limit, OutputForm::Answer);
}

std::expected<std::string, GitError> run_git_in_raw(const std::filesystem::path& dir,
                                                    std::span<const std::string> args,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::milliseconds limit) {
    return run_git_in_as(dir, args, input, limit, OutputForm::Bytes);
}

}  // namespace orv::git
