#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../../base/io_error.hpp"

// run_git: every git command of the library, with a time limit.
namespace orv::git {

// git could not be started (not found, not executable, ...); the system's reason is dropped.
struct SpawnFailed {
    std::string message() const;
    std::string debug() const;
    bool operator==(const SpawnFailed&) const = default;
};
// The time limit expired and the child (with its process group) was ended.
struct TimedOut {
    std::string message() const;
    std::string debug() const;
    bool operator==(const TimedOut&) const = default;
};
// git ran to completion but failed; carries its standard error, decoded, untrimmed.
struct NonZeroExit {
    std::string stderr_text;
    std::string message() const;
    std::string debug() const;
    bool operator==(const NonZeroExit&) const = default;
};
// Waiting for git or reading its pipes failed.
struct WaitFailed {
    base::IoError error;
    std::string message() const;
    std::string debug() const;
    bool operator==(const WaitFailed&) const = default;
};

using GitError = std::variant<SpawnFailed, TimedOut, NonZeroExit, WaitFailed>;

// Variables laid over a child's environment.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

std::string message(const GitError& error);
std::string debug(const GitError& error);

// Runs `git` (found on the search path) with `args`, unchanged and in order. With `input`, the
// child's standard input is a pipe that receives those bytes and is then closed; without, it is
// the null device. On success: standard output decoded as UTF-8 (invalid sequences become
// U+FFFD) and trimmed. A run that outlives `limit` is ended and reported as TimedOut. The child's
// environment is the caller's without anything that would point git at another repository or
// change the language of its messages, and it tells git and ssh never to prompt (git_env.hpp).
std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit);

// run_git with `repository` (see repository_at in git_env.hpp) naming the repository for git.
std::expected<std::string, GitError> run_git_on(const EnvPairs& repository,
                                                std::span<const std::string> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit);

// A git run on the library's own repository (or one of its worktrees) at `dir`: run_git with
// "-C <dir>" and own_repository_settings() (identity.hpp) in front of `args`, and the repository
// at `dir` named for git, so that git never looks for one above it. The directory goes to git as
// UTF-8 text, every invalid part replaced by U+FFFD.
std::expected<std::string, GitError> run_git_in(const std::filesystem::path& dir,
                                                std::span<const std::string> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit);
std::expected<std::string, GitError> run_git_in(const std::filesystem::path& dir,
                                                std::initializer_list<std::string_view> args,
                                                std::optional<std::string_view> input,
                                                std::chrono::milliseconds limit);

// run_git_in, with standard output as git wrote it: neither decoded nor trimmed, for output that
// is somebody's bytes (a file as committed, a patch) rather than git's answer to a query.
std::expected<std::string, GitError> run_git_in_raw(const std::filesystem::path& dir,
                                                    std::span<const std::string> args,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::milliseconds limit);

}  // namespace orv::git
