#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The machine-and-project stamp below every payload commit message.
namespace orv::git {

struct CommitStamp {
    std::string machine;
    std::string project;
    std::optional<std::string> current_branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;
    bool operator==(const CommitStamp&) const = default;
};

// One query of the stamp about the caller's project: `git -C <dir> <args>` in the caller's own
// environment (a hook's GIT_DIR names the project the process works in), not the library's, with
// only the language and colour set aside, and limits::kStampQuery. Its own path beside run_git,
// which names the library's repository and drops the caller's variables. Nothing on any failure
// or when the output is not valid UTF-8, else the trimmed output.
std::optional<std::string> project_query(const std::filesystem::path& dir,
                                         std::span<const std::string> args);

// COMPUTERNAME when set to non-empty text; else the machine's name as the system keeps it (on
// Linux gethostname(), what the `hostname` program prints, learned once per process); else, where
// the system offers no such call (Windows), the `hostname` program; else "unknown".
std::string host_name();
// The name of the repository's top folder around `dir`, else `dir`'s own name, else "unknown".
std::string project_name(const std::filesystem::path& dir);
// First line, trimmed, cut to 72 scalar values plus "…" when longer.
std::string shorten_subject(std::string_view text);
// Text up to the first "\n" (a "\r" before it dropped), trailing white space removed.
std::string first_line(std::string_view text);

// Why a stamp has no commit id.
enum class MissingCommit {
    None,          // the commit id was learned
    NoRepository,  // git ran and answered that the directory is in no repository
    GitFailed,     // git could not be started, timed out, or failed in any other way
};

// What the git queries learned about a directory, before anyone took it as a stamp.
struct StampFacts {
    CommitStamp stamp;
    MissingCommit missing_commit = MissingCommit::None;
    bool operator==(const StampFacts&) const = default;
};

// Learns each fact of the stamp of `dir` on its own: a fact that cannot be learned leaves only
// its own field empty. Writes nothing. Fact for fact the same as one query per fact, in fewer
// runs: one for the last commit's id and subject, one for the top folder and the branch, and the
// single queries only for what those could not answer.
StampFacts learn_stamp_facts(const std::filesystem::path& dir);
// learn_stamp_facts, and the top folder of the working tree the facts came from (nothing in a
// bare repository, inside a ".git" directory or outside any repository), for finding git's files.
struct LearnedStamp {
    StampFacts facts;
    std::optional<std::filesystem::path> top;
};
LearnedStamp learn_stamp(const std::filesystem::path& dir);

// The stamp of these facts, taken for a commit about to be made: when the commit id is missing,
// the one-time stamp warning is written (see warn_outside_repository).
CommitStamp take_stamp(const StampFacts& facts);

// The facts (stamp_facts in stamp_cache.hpp: kept in memory while git's files show they hold),
// then take_stamp.
CommitStamp collect_stamp(const std::filesystem::path& dir);
// The directory a stamp describes: the current working directory, or "." when it cannot be read.
std::filesystem::path stamp_directory();
// The stamp of stamp_directory().
CommitStamp stamp_current_dir();
std::string format_stamp(const CommitStamp& stamp);

// Process-wide, true until changed: whether the stamp warning is written when the only reason the
// commit id is missing is that the directory is in no repository (a program that is expected to
// run outside any repository turns it off). A missing git, a time-out or any other failure is
// always warned about.
void warn_outside_repository(bool warn);

}  // namespace orv::git
