#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>

// What the sync records about each outcome in the sync settings: failures counted with a reason
// and a back-off, successes clearing them, a missing remote stopping sync.
namespace orv::sync {

using SyncOutcome = std::expected<std::string, git::GitError>;

// What one sync has to record, in the order it happened. A sync gathers it as it goes and saves
// it once at its end: the stored record then reads as if each had been saved in turn.
struct SyncRecords {
    std::uint32_t aborted_rebases = 0;  // unfinished rebases found and aborted (counted first)
    std::vector<SyncOutcome> outcomes;  // the rebase's and the push's, as the sync met them
};

// Applies the records to the stored settings in one update, under the settings lock; nothing is
// written when they leave the stored record as it was (a success on a clean record).
void save_sync_records(const SyncRecords& records);

// One outcome, or one aborted rebase, saved at once.
void record_sync_outcome(const SyncOutcome& outcome);
void record_aborted_rebase();

// Whether git's standard error says the remote repository does not exist, as git/refusal.hpp
// reads it (Refusal::RemoteMissing): then the sync stops until the user enables it again.
bool is_remote_missing(std::string_view stderr_text);

// The reason the records keep for a failed sync: "remote-404" for a remote that does not exist
// (is_remote_missing), else "spawn-failed", "timeout", "nonzero: <git's standard error>" or
// "io: <the error>". For a caller telling of a sync it just ran, in the words status shows later.
std::string recorded_reason(const git::GitError& error);

// Back-off after the (index + 1)-th consecutive failure: 60, 300, 900, 3600, 21600, then 86400 s.
std::uint64_t retry_delay_secs(std::uint32_t index);

// The instant `seconds` after an RFC 3339 timestamp, as now_rfc3339 writes it; text that does not
// parse comes back unchanged.
std::string add_seconds_rfc3339(std::string_view timestamp, std::uint64_t seconds);

}  // namespace orv::sync
