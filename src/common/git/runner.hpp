#pragma once

// The git module: every run of git (here), its environment, limits, marker, words and stamp.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <orv/base/io_error.hpp>
#include <orv/git/limits.hpp>

// run_git: every git run of the library (but the stamp's queries, stamp.hpp), with a time limit.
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

// Where a git run acts.
enum class Place {
    Outside,  // on no repository of the library's: `git --version`, a repository the arguments name
    Bare,     // the library's bare repository, at `dir`
    Worktree,  // one of its worktrees, at `dir`
};

// One git run, described. On the library's repository (Bare, Worktree) the run is
// "git -C <dir>", the library's own settings (identity.hpp), then `args`, with the repository at
// `dir` named for git (repository_at in git_env.hpp), so that git never looks for one above it;
// the directory goes to git as UTF-8 text, every invalid part replaced by U+FFFD. Outside, `args`
// go to git unchanged and in order.
struct GitRun {
    Place place = Place::Outside;
    std::filesystem::path dir = {};
    std::vector<std::string> args = {};
    // With input, the child's standard input is a pipe that receives these bytes and is then
    // closed; without, it is the null device.
    std::optional<std::string> input = std::nullopt;
    std::chrono::milliseconds limit{0};  // the whole run's, from limits.hpp
    // Whether the run may take the worktree's index lock (add, commit, stash, rebase, checkout)
    // or the repository's lock files (a ref, the configuration, a worktree's record): then a run
    // marker (run_marker.hpp) names this process beside the repository while it runs, so that
    // what the run leaves when the library's process dies can be told apart and removed, and in
    // a worktree an index.lock that appeared during a run ended at its limit is removed at once,
    // with a line on standard error. Ignored Outside. The caller holds the lock that keeps the
    // library's other writers out of the place.
    bool takes_locks = false;
    // Variables of this run alone, laid over all the others (the root commit's fixed identity).
    EnvPairs env = {};
    // The output as git wrote it, neither decoded nor trimmed: for output that is somebody's
    // bytes (a file as committed, a patch) rather than git's answer to a query.
    bool raw_output = false;
};

// Runs `git` (found on the search path) as `run` describes it. On success: standard output
// decoded as UTF-8 (invalid sequences become U+FFFD) and trimmed, unless `raw_output`. A run that
// outlives its limit is ended and reported as TimedOut. The child's environment is the caller's
// without anything that would point git at another repository or change the language of its
// messages, and it tells git and ssh never to prompt (git_env.hpp).
std::expected<std::string, GitError> run_git(const GitRun& run);

}  // namespace orv::git
