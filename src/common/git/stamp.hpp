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

// `git -C <dir> <args>` with a 500 ms limit and standard error discarded; nothing on any failure
// or when the output is not valid UTF-8, else the trimmed output.
std::optional<std::string> quick_git(const std::filesystem::path& dir,
                                     std::span<const std::string> args);

// COMPUTERNAME when set to non-empty text, else the `hostname` program, else "unknown".
std::string host_name();
// The name of the repository's top folder around `dir`, else `dir`'s own name, else "unknown".
std::string project_name(const std::filesystem::path& dir);
// First line, trimmed, cut to 72 scalar values plus "…" when longer.
std::string shorten_subject(std::string_view text);
// Text up to the first "\n" (a "\r" before it dropped), trailing white space removed.
std::string first_line(std::string_view text);

CommitStamp collect_stamp(const std::filesystem::path& dir);
// The stamp of the current working directory, or of "." when it cannot be read.
CommitStamp stamp_current_dir();
std::string format_stamp(const CommitStamp& stamp);

}  // namespace orv::git
