/*
 * Turns failed git runs into TrackedError values and renders each error as a sentence for people
 * (message) or an escaped, constructor-like form (debug). A git error goes through the convert
 * overload for its kind; git_failure takes the same path but first warns on standard error when
 * git did not start. The free message and debug functions dispatch to whichever alternative the
 * variant holds. The only shared state is the atomic flag behind that warning.
 */
#include <orv/tracked/errors.hpp>

#include <atomic>
#include <string_view>

#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/ownership.hpp>
#include <orv/platform/console.hpp>

namespace orv::tracked {

namespace {

// Set by the first failure to start git in this process; only that one tells the user.
std::atomic<bool> git_unavailable_warned{false};

constexpr std::string_view git_unavailable_warning =
    "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned "
    "(commune/signoff still functional)\n";

void warn_git_unavailable_once() {
    // The exchange sets the flag and reads its old value in one step, so of several threads
    // failing together only one sees false and writes.
    if (git_unavailable_warned.exchange(true)) {
        return;
    }
    platform::write_stderr(git_unavailable_warning);
}

std::string with_quoted(std::string_view name, std::string_view text) {
    return std::string(name) + "(" + base::debug_quote(text) + ")";
}

}  // namespace

std::string GitUnavailable::message() const {
    return "git unavailable \xE2\x80\x94 tracked-dir not versioned";
}
std::string GitUnavailable::debug() const {
    return "GitUnavailable";
}

std::string GitFailed::message() const {
    return "git failed: " + text;
}
std::string GitFailed::debug() const {
    return with_quoted("GitFailed", text);
}

std::string Io::message() const {
    return "io error: " + error.message();
}
std::string Io::debug() const {
    return "Io(" + error.debug() + ")";
}

std::string InvalidId::message() const {
    return "invalid id: " + id + " (" + (reason.empty() ? "must match [A-Za-z0-9_-]+" : reason) +
           ")";
}
std::string InvalidId::debug() const {
    // An empty reason means the id broke the character rule: id "a b" gives InvalidId("a b"),
    // while a given reason becomes a second quoted argument.
    if (reason.empty()) {
        return with_quoted("InvalidId", id);
    }
    return "InvalidId(" + base::debug_quote(id) + ", " + base::debug_quote(reason) + ")";
}

std::string WorktreeFailed::message() const {
    return "worktree add failed: " + text;
}
std::string WorktreeFailed::debug() const {
    return with_quoted("WorktreeFailed", text);
}

std::string InvalidTrigger::message() const {
    return "invalid trigger: " + trigger + " (must be one of boot|pulse|commune|signoff)";
}
std::string InvalidTrigger::debug() const {
    return with_quoted("InvalidTrigger", trigger);
}

std::string message(const TrackedError& error) {
    return std::visit([](const auto& variant) { return variant.message(); }, error);
}

std::string debug(const TrackedError& error) {
    return std::visit([](const auto& variant) { return variant.debug(); }, error);
}

namespace {

// The visit in tracked_error_from_git picks among these overloads by type, so a git::GitError
// alternative that none of them accepts stops compilation.
TrackedError convert(const git::SpawnFailed&) {
    return GitUnavailable{};
}
TrackedError convert(const git::TimedOut&) {
    return GitFailed{"git timed out"};
}
TrackedError convert(const git::NonZeroExit& failure) {
    // git's own words bury the one thing to do under its verdict; the person gets it first.
    if (const auto refusal = git::dubious_ownership(failure.stderr_text)) {
        // Git's stderr is replaced here, not extended; the command comes last so that it can be
        // copied to the end of the text.
        return GitFailed{git::dubious_ownership_words(*refusal) +
                         ". If you trust it, run: " + refusal->command};
    }
    return GitFailed{failure.stderr_text};
}
TrackedError convert(const git::WaitFailed& failure) {
    return Io{failure.error};
}

}  // namespace

TrackedError tracked_error_from_git(const git::GitError& error) {
    return std::visit([](const auto& failure) { return convert(failure); }, error);
}

TrackedError git_failure(const git::GitError& error) {
    if (std::holds_alternative<git::SpawnFailed>(error)) {
        warn_git_unavailable_once();
    }
    return tracked_error_from_git(error);
}

}  // namespace orv::tracked
