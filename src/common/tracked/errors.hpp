#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <orv/base/io_error.hpp>
#include <orv/git/runner.hpp>

// The one failure type of the tracked repository.
namespace orv::tracked {

struct GitUnavailable {
    std::string message() const;  // "git unavailable — tracked-dir not versioned"
    std::string debug() const;    // GitUnavailable
    bool operator==(const GitUnavailable&) const = default;
};
struct GitFailed {
    std::string text;
    std::string message() const;  // "git failed: <text>"
    std::string debug() const;    // GitFailed("<text, escaped>")
    bool operator==(const GitFailed&) const = default;
};
struct Io {
    base::IoError error;
    std::string message() const;  // "io error: <error's message>"
    std::string debug() const;    // Io(<error's debug form>)
    bool operator==(const Io&) const = default;
};
struct InvalidId {
    std::string id;
    // Why, when the id has only allowed characters but still cannot name an agent.
    std::string reason = {};
    std::string message() const;  // "invalid id: <id> (must match [A-Za-z0-9_-]+)", or
                                  // "invalid id: <id> (<reason>)"
    std::string debug() const;    // InvalidId("<id>"), or InvalidId("<id>", "<reason>")
    bool operator==(const InvalidId&) const = default;
};
struct WorktreeFailed {
    std::string text;
    std::string message() const;  // "worktree add failed: <text>"
    std::string debug() const;
    bool operator==(const WorktreeFailed&) const = default;
};
struct InvalidTrigger {
    std::string trigger;
    std::string message()
        const;  // "invalid trigger: <t> (must be one of boot|pulse|commune|signoff)"
    std::string debug() const;
    bool operator==(const InvalidTrigger&) const = default;
};

using TrackedError =
    std::variant<GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger>;

std::string message(const TrackedError& error);
std::string debug(const TrackedError& error);

// SpawnFailed -> GitUnavailable, TimedOut -> GitFailed("git timed out"),
// NonZeroExit -> GitFailed(stderr), WaitFailed -> Io. Pure: it reports nothing.
TrackedError tracked_error_from_git(const git::GitError& error);

// What the place where a git run failed calls: the conversion above, and, when git could not be
// started, the warning "WARNING: git unavailable — ..." on standard error, written once per
// process whichever thread meets it first.
TrackedError git_failure(const git::GitError& error);

}  // namespace orv::tracked
