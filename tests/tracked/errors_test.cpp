/*
 * Pins down the texts and conversions of TrackedError by exact comparison. Table-driven cases feed
 * hand-built errors to message and debug, and git::GitError values to tracked_error_from_git,
 * which must stay silent. The last two tests call git_failure, which returns the same kind of
 * error but may also write a warning to stderr. That warning depends on state shared by the whole
 * process, so one test accepts either history and the other starts a new process.
 */
#include <orv/tracked/errors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "support/stderr_capture.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace orv::tracked {
namespace {

using orv::testing::StderrCapture;

const std::string em_dash = "\xE2\x80\x94";
// Built from em_dash at run time, so it must stay below it: strings at namespace scope in one file
// are initialised in the order they are defined. The final newline counts, because the tests
// compare the whole captured text.
const std::string warning_line = "WARNING: git unavailable " + em_dash +
                                 " tracked-dir not versioned (commune/signoff still functional)\n";

// The expected texts below rely on both parts of this error: its code, 2, and the wording the
// standard error category gives it.
base::IoError no_such_file() {
    return base::io_error_from(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Shared by two tests: expected holds the message text in one and the debug text in the other.
struct TextCase {
    TrackedError error;
    std::string expected;
};

TEST(TrackedErrorTest, MessageTextsAreFixed) {
    // Payloads go in unescaped and an empty one leaves the frame standing, so InvalidId with no id
    // shows two spaces before the bracket.
    const TextCase cases[] = {
        {GitUnavailable{}, "git unavailable \xE2\x80\x94 tracked-dir not versioned"},
        {GitFailed{""}, "git failed: "},
        // git's standard error is shown as it came, untrimmed.
        {GitFailed{"fatal: bad ref\n"}, "git failed: fatal: bad ref\n"},
        {Io{base::io_error_other("disk full")}, "io error: disk full"},
        {Io{no_such_file()}, "io error: No such file or directory"},
        {InvalidId{"bad id"}, "invalid id: bad id (must match [A-Za-z0-9_-]+)"},
        {InvalidId{""}, "invalid id:  (must match [A-Za-z0-9_-]+)"},
        {WorktreeFailed{"worktree add timed out"}, "worktree add failed: worktree add timed out"},
        {InvalidTrigger{"nap"}, "invalid trigger: nap (must be one of boot|pulse|commune|signoff)"},
    };
    for (const auto& c : cases) {
        // A failure prints the debug form, which names the variant even when the message text is
        // what broke.
        EXPECT_EQ(message(c.error), c.expected) << debug(c.error);
    }
}

TEST(TrackedErrorTest, DebugFormsNameTheVariantAndQuoteThePayload) {
    // Payloads are escaped here: a quote gains a backslash, a backslash is doubled and a newline
    // becomes a backslash and an n. An Io error from the system shows its code and message, one
    // made from plain text only the message.
    const TextCase cases[] = {
        {GitUnavailable{}, "GitUnavailable"},
        {GitFailed{"git timed out"}, "GitFailed(\"git timed out\")"},
        {GitFailed{"say \"hi\"\\\n"}, "GitFailed(\"say \\\"hi\\\"\\\\\\n\")"},
        {Io{no_such_file()}, "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {Io{base::io_error_other("disk full")}, "Io(Other { message: \"disk full\" })"},
        {InvalidId{"bad id"}, "InvalidId(\"bad id\")"},
        {WorktreeFailed{"t"}, "WorktreeFailed(\"t\")"},
        {InvalidTrigger{"nap"}, "InvalidTrigger(\"nap\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug(c.error), c.expected) << message(c.error);
    }
}

struct ConversionCase {
    git::GitError failure;
    TrackedError expected;
};

TEST(TrackedErrorTest, GitFailuresConvertSilently) {
    // A timeout carries no text of its own, so the conversion supplies one. Output of a failed run
    // is kept with its newline, and a failed wait keeps its I/O error.
    const ConversionCase cases[] = {
        {git::SpawnFailed{}, GitUnavailable{}},
        {git::TimedOut{}, GitFailed{"git timed out"}},
        {git::NonZeroExit{"fatal: not a git repository\n"},
         GitFailed{"fatal: not a git repository\n"}},
        {git::NonZeroExit{""}, GitFailed{""}},
        {git::WaitFailed{no_such_file()}, Io{no_such_file()}},
    };
    for (const auto& c : cases) {
        // A new capture for each case ties any stray output to the one conversion that wrote it.
        StderrCapture stderr_1;
        const TrackedError converted = tracked_error_from_git(c.failure);
        const std::string written = stderr_1.text();
        EXPECT_EQ(converted, c.expected) << git::debug(c.failure);
        EXPECT_EQ(written, "") << git::debug(c.failure);
    }
}

// git refuses a repository that another account owns, or one on a disk that records no owner (a
// home or a remote on exFAT, FAT32 or a share): the message says so and ends with the exact line
// that trusts it, as git gives it where it does.
TEST(TrackedErrorTest, DubiousOwnershipEndsWithTheLineThatTrustsIt) {
    // git_said is the input; repository and command are the two pieces that must reappear in the
    // message.
    struct Case {
        std::string name;
        std::string git_said;
        std::string repository;
        std::string command;
    };
    // The path has to be found in both of git's wordings. A command git prints is kept verbatim,
    // quotes and prefix included; in the last case there is none, so one is built with the path in
    // double quotes, which keeps the space in "My Notes" inside one argument.
    const std::vector<Case> cases = {
        {"git 2.39",
         "fatal: detected dubious ownership in repository at '/srv/orv/psyches/tracked/seed'\n"
         "To add an exception for this directory, call:\n\n"
         "\tgit config --global --add safe.directory /srv/orv/psyches/tracked/seed\n",
         "/srv/orv/psyches/tracked/seed",
         "git config --global --add safe.directory /srv/orv/psyches/tracked/seed"},
        {"Git for Windows, a share",
         "fatal: detected dubious ownership in repository at '//server/share/notes.git'\n"
         "'//server/share/notes.git' is owned by:\n\tBUILTIN/Administrators (S-1-5-32-544)\n"
         "but the current user is:\n\tPC/ann (S-1-5-21-1-2-3-1001)\n"
         "To add an exception for this directory, call:\n\n"
         "\tgit config --global --add safe.directory '%(prefix)///server/share/notes.git'\n",
         "//server/share/notes.git",
         "git config --global --add safe.directory '%(prefix)///server/share/notes.git'"},
        {"older git",
         "fatal: unsafe repository ('C:/Users/ann/orv/psyches/tracked/seed' is owned by someone "
         "else)\nTo add an exception for this directory, call:\n\n"
         "\tgit config --global --add safe.directory C:/Users/ann/orv/psyches/tracked/seed\n",
         "C:/Users/ann/orv/psyches/tracked/seed",
         "git config --global --add safe.directory C:/Users/ann/orv/psyches/tracked/seed"},
        {"no command given",
         "fatal: detected dubious ownership in repository at 'D:/My Notes/seed'\n",
         "D:/My Notes/seed", "git config --global --add safe.directory \"D:/My Notes/seed\""},
    };
    for (const Case& c : cases) {
        // Equality covers the whole text, so git's owner lines and the newline after its command
        // must be gone.
        EXPECT_EQ(message(tracked_error_from_git(git::NonZeroExit{c.git_said})),
                  "git failed: git will not use the repository at " + c.repository +
                      ": it belongs to another account, or lies on a disk that records no owner "
                      "(exFAT, FAT32, a network share). If you trust it, run: " +
                      c.command)
            << c.name;
    }
}

// The warning flag lives for the whole process, so an earlier case in the same process may
// already have used it up: here only "at most once, and then exactly the line" holds.
TEST(TrackedErrorTest, SpawnFailureWarnsAtMostOncePerProcess) {
    StderrCapture stderr_2;
    const TrackedError first = git_failure(git::SpawnFailed{});
    // Read before the second capture starts, so that each text belongs to one call.
    const std::string first_written = stderr_2.text();
    StderrCapture stderr_3;
    const TrackedError second = git_failure(git::SpawnFailed{});
    const std::string second_written = stderr_3.text();

    // The returned error does not depend on whether the warning was written.
    EXPECT_EQ(first, TrackedError{GitUnavailable{}});
    EXPECT_EQ(second, TrackedError{GitUnavailable{}});
    EXPECT_THAT(first_written, ::testing::AnyOf(warning_line, ""));
    // Whoever used the flag up, it is spent once the first call returns, so this check can be
    // strict.
    EXPECT_EQ(second_written, "");
}

// A fresh process (the death-test child is started anew, not forked) shows the full behaviour:
// two failures to start git write the warning line exactly once.
TEST(TrackedErrorTest, FirstSpawnFailureOfAProcessWarnsOnce) {
    // A forked child would inherit a flag that an earlier test had already used up, and would then
    // print nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Eq compares the child's entire stderr, so a missing warning and a repeated one both fail. A
    // bare string would be taken as a regular expression, in which the brackets of the warning
    // have a meaning of their own.
    EXPECT_EXIT(
        {
            (void)git_failure(git::SpawnFailed{});
            (void)git_failure(git::SpawnFailed{});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(warning_line));
}

}  // namespace
}  // namespace orv::tracked
