#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/owlery/settings.hpp>

// What the sync records about each outcome in the sync settings: failures counted with a reason
// and a back-off, successes clearing them, a missing remote stopping sync.
namespace orv::sync {

using SyncOutcome = std::expected<std::string, git::GitError>;

// The home's failure record as a sync found it when it began.
struct FailureSeen {
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    bool operator==(const FailureSeen&) const = default;
};
FailureSeen failure_seen(const owlery::SyncSettings& settings);

// What one sync has to record, in the order it happened. A sync gathers it as it goes and saves
// it once at its end: the stored record then reads as if each had been saved in turn.
struct SyncRecords {
    std::uint32_t aborted_rebases = 0;  // unfinished rebases found and aborted (counted first)
    std::vector<SyncOutcome> outcomes;  // the rebase's and the push's, as the sync met them
    // The failure record as the sync found it when it began. When another sync recorded a
    // failure since, the two overlapped in time and met the same incident (a server down for all
    // who tried at that moment): see save_sync_records.
    std::optional<FailureSeen> seen_at_start = std::nullopt;
};

// Applies the records to the stored settings in one update, under the settings lock; nothing is
// written when they leave the stored record as it was (a success on a clean record).
//
// Failures of syncs that overlap in time count once: when the stored record holds a failure that
// is not the one `records.seen_at_start` saw (another sync, of this process or another, failed
// while this one ran), this sync's failures take the failure's time and reason and never move
// its retry time earlier, but leave consecutive_failures as it is. Without `seen_at_start`, and
// for a sync during which no other failure was recorded, every failure counts, as documented
// (two of one sync count twice).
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

// The spread this process gives its retry times, a fraction of the delay below kMaxRetrySpread,
// drawn once per process: homes (each its own processes) that failed in the same second return
// apart, while one process's back-off stays a plain function of its failure count.
inline constexpr double kMaxRetrySpread = 0.05;
double retry_spread();
// `delay` with this process's spread: delay + round(delay * retry_spread()); the delay a failure
// record holds between last_failure_ts and next_retry_after_ts.
std::uint64_t spread_delay(std::uint64_t delay);

// The instant `seconds` after an RFC 3339 timestamp, as now_rfc3339 writes it; text that does not
// parse comes back unchanged.
std::string add_seconds_rfc3339(std::string_view timestamp, std::uint64_t seconds);

}  // namespace orv::sync
