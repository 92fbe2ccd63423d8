#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "../git/runner.hpp"

// What the sync records about each outcome in the sync settings: failures counted with a reason
// and a back-off, successes clearing them, a missing remote stopping sync.
namespace orv::sync {

void record_sync_outcome(const std::expected<std::string, git::GitError>& outcome);
void record_aborted_rebase();

// Whether git's standard error says the remote repository does not exist: it holds one of the
// markers "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found" (anywhere,
// this capitalisation), or git's line for a smart-HTTP 404, "fatal: repository '<url>' not found".
bool is_remote_missing(std::string_view stderr_text);

// Back-off after the (index + 1)-th consecutive failure: 60, 300, 900, 3600, 21600, then 86400 s.
std::uint64_t retry_delay_secs(std::uint32_t index);

// The instant `seconds` after an RFC 3339 timestamp, as now_rfc3339 writes it; text that does not
// parse comes back unchanged.
std::string add_seconds_rfc3339(std::string_view timestamp, std::uint64_t seconds);

}  // namespace orv::sync
