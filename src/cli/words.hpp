#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/owlery/settings.hpp"

// The sync state and times as a person reads them. Pure functions of their arguments (the current
// time included), so every wording is pinned by a table of cases.
namespace orv::cli {

using Now = std::chrono::sys_seconds;

// "56 s", "4 min", "3 h", "1 day", "12 days": whole units, rounded down; negative counts as 0.
std::string duration_words(std::int64_t seconds);

// "4 min ago" for an RFC 3339 text before `now` ("0 s ago" for one after it); empty text when the
// timestamp cannot be read.
std::string ago_words(std::string_view timestamp, Now now);

// A failure reason as stored, on one line: of a "nonzero: <git's standard error>" reason, the
// first "fatal:" or "error:" line (else the first line that is no "hint:"); others as they are.
std::string reason_words(std::string_view reason);

// The sync settings in one sentence, e.g.
//   "sync enabled to <url>; last push ok"
//   "sync enabled to <url>; 3 failures, last 4 min ago: timeout; next try in 56 s"
//   "failing since <time> (4 min ago): remote-404 — run `orv sync enable <url>` again once the
//    remote exists"
std::string describe_sync(const owlery::SyncSettings& settings, Now now);

}  // namespace orv::cli
