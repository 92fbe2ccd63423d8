#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Timestamps as the library stores them: RFC 3339 text in UTC with whole seconds and "Z".
namespace orv::git {

// The current time, e.g. "2026-12-14T11:22:19Z"; any fraction of a second is dropped.
std::string now_rfc3339();

// Formats an instant in the form of now_rfc3339 (fraction dropped).
std::string format_rfc3339(std::chrono::system_clock::time_point instant);

// Parses an RFC 3339 date-time with its offset ("Z" or "+hh:mm"/"-hh:mm"; an optional fraction of
// a second is accepted and dropped). Nothing when the text is not such a date-time.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// An RFC 3339 date-time with any offset (git's "%cI" carries the committer's) as the library
// writes it, in UTC with "Z"; text that is no such date-time as it is.
std::string in_utc(std::string_view time);

// The current UTC time formatted as %Y%m%dT%H%M%S, e.g. "20261214T112219".
std::string format_compact_utc(std::chrono::system_clock::time_point instant);

}  // namespace orv::git
