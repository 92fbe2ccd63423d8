#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include <orv/owlery/settings.hpp>
#include <orv/sync/set_aside.hpp>

// The sync state, its failures and times as a person reads them. Pure functions of their
// arguments (the current time and the local clock's offset included), so every wording is pinned
// by a table of cases.
namespace orv::cli {

using Now = std::chrono::sys_seconds;

// The current time and how far the person's clock is from UTC just now.
struct Clock {
    Now now;
    std::chrono::seconds utc_offset{0};
};

// "56 s", "4 min", "3 h", "1 day", "12 days": whole units, rounded down; negative counts as 0.
std::string duration_words(std::int64_t seconds);

// "4 min ago" for an RFC 3339 text before `now` ("0 s ago" for one after it); empty text when the
// timestamp cannot be read.
std::string ago_words(std::string_view timestamp, Now now);

// An instant on the person's clock: "14:05" on the same local day as now, else
// "2026-12-15 14:05"; empty text when the timestamp cannot be read.
std::string clock_words(std::string_view timestamp, const Clock& clock);

// A remote as it may be shown: a URL with a password in it loses its user part, as git shows it
// in its own messages ("https://host/repo.git"); anything else as it is.
std::string url_for_display(std::string_view url);
bool url_has_password(std::string_view url);
// Any text (git's words included) with every URL's user part taken out where it holds a password.
std::string without_secrets(std::string_view text);

// A recorded failure reason ("timeout", "remote-404", "io: ...", "nonzero: <git's standard
// error>") as what went wrong and what the person can do about it, one sentence each.
struct ReasonWords {
    std::string what;
    std::string next;
};
ReasonWords explain_reason(std::string_view reason, std::string_view remote_url);

// Of a "nonzero: <git's standard error>" reason, the one line of git's that says what went wrong
// (its last "fatal:"/"error:" line, or what ssh said before git's stock closing words); other
// reasons as they are. Secrets are taken out.
std::string git_words(std::string_view reason);

// The sync settings in a sentence or two, e.g.
//   "on, to <url>; last push ok"
//   "on, to <url>; the last 3 syncs failed (last 4 min ago): the remote did not answer in time.
//    Check the network, then `orv sync now`. Retry with the next commit after 14:05, or now with
//    `orv sync now`."
//   "stopped 4 min ago: the remote repository is gone. ..."
// `pushed_yet`: whether any agent's branch has reached the remote (origin's copy exists): right
// after `orv sync enable` nothing has, and "last push ok" would claim a push that never was.
std::string describe_sync(const owlery::SyncSettings& settings, const Clock& clock,
                          bool pushed_yet);

// When a sync that backs off runs again by itself: "with the next commit after 14:05", or "with
// the next commit" when the window has passed. Nothing runs in the background.
std::string retry_words(const owlery::SyncSettings& settings, const Clock& clock);

// An agent the remote refuses (set aside, with its own record) in a sentence with the next step:
// "the remote refuses quill's pushes (<git's words>); ..." Without a record, the refusal alone.
std::string set_aside_words(std::string_view agent, const std::optional<sync::SetAside>& record,
                            const Clock& clock);

// Text wrapped to lines of at most `width` columns (counted in scalar values), every line after
// the first indented by `indent` blanks; existing line breaks are kept.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent = 0);

}  // namespace orv::cli
