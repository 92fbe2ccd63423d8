#include <orv/sync/bookkeeping.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <variant>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/refusal.hpp>
#include <orv/owlery/settings.hpp>

namespace orv::sync {

namespace {

namespace chrono = std::chrono;

using owlery::SyncSettings;

constexpr std::string_view kRemoteMissingReason = "remote-404";

constexpr std::array<std::uint64_t, 6> kRetryDelays = {60, 300, 900, 3600, 21600, 86400};

// The span of instants that both the clock's time points can hold and a timestamp can write (a
// four-digit year: a clock that reaches further, as libc++'s does, would otherwise give a text
// with a wrapped or longer year that reads as no time at all, or as one in the past). A sum past
// its end stays at its last second: an overflow would wrap the retry time into the past and lift
// the back-off at once.
constexpr chrono::sys_seconds kEarliestInstant =
    std::max(chrono::ceil<chrono::seconds>(chrono::system_clock::time_point::min()),
             chrono::sys_seconds(chrono::sys_days(chrono::year(0) / 1 / 1)));
constexpr chrono::sys_seconds kLatestInstant =
    std::min(chrono::floor<chrono::seconds>(chrono::system_clock::time_point::max()),
             chrono::sys_days(chrono::year(10000) / 1 / 1) - chrono::seconds(1));

bool can_write(chrono::sys_seconds instant) {
    return instant >= kEarliestInstant && instant <= kLatestInstant;
}

chrono::sys_seconds saturating_add(chrono::sys_seconds instant, std::uint64_t seconds) {
    const auto room = static_cast<std::uint64_t>((kLatestInstant - instant).count());
    return instant + chrono::seconds(static_cast<chrono::seconds::rep>(std::min(seconds, room)));
}

void saturating_increment(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) {
        ++counter;
    }
}

// Always UTF-8, whatever the text it is made of: a system's message in another code page (an
// ANSI Windows message, a strerror text in a Latin-1 locale) must not keep the outcome from
// being recorded, and the settings file holds UTF-8 only.
std::string failure_reason(const git::GitError& error) {
    struct Reason {
        std::string operator()(const git::SpawnFailed&) const { return "spawn-failed"; }
        std::string operator()(const git::TimedOut&) const { return "timeout"; }
        std::string operator()(const git::NonZeroExit& exit) const {
            return "nonzero: " + std::string(base::trim(exit.stderr_text));
        }
        std::string operator()(const git::WaitFailed& failed) const {
            return "io: " + failed.error.message();
        }
    };
    return base::decode_utf8_lossy(std::visit(Reason{}, error));
}

bool says_remote_missing(const git::GitError& error) {
    return git::refusal_of(error) == git::Refusal::RemoteMissing;
}

void record_success(SyncSettings& settings) {
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
}

// A remote that does not exist will not appear by waiting: sync stops until the user re-enables
// it. The back-off of earlier failures is kept as it was.
void record_remote_missing(SyncSettings& settings, const std::string& now) {
    settings.state = owlery::SyncState::Failing;
    settings.last_failure_reason = kRemoteMissingReason;
    settings.last_failure_ts = now;
}

void record_failure(SyncSettings& settings, const git::GitError& error, const std::string& now) {
    saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = failure_reason(error);
    const std::uint32_t index =
        settings.consecutive_failures == 0 ? 0 : settings.consecutive_failures - 1;
    settings.next_retry_after_ts = add_seconds_rfc3339(now, retry_delay_secs(index));
}

// Every record starts from what is stored now, under the settings lock, so two records of one
// sync build on each other and records of several writers never overwrite each other. When the
// stored record has become unreadable since the sync began, the record is dropped: saving on top
// of the default record would reset the user's state and remote. A failed save loses this one
// record; sync has nobody to report it to.
template <typename Change>
void update_stored_settings(Change change) {
    (void)owlery::update_stored_sync_settings(change);
}

}  // namespace

void save_sync_records(const SyncRecords& records) {
    if (records.aborted_rebases == 0 && records.outcomes.empty()) {
        return;
    }
    update_stored_settings([&records](SyncSettings& settings) {
        const std::string now = git::now_rfc3339();
        for (std::uint32_t i = 0; i < records.aborted_rebases; ++i) {
            saturating_increment(settings.recovered_aborts);
        }
        for (const SyncOutcome& outcome : records.outcomes) {
            if (outcome) {
                record_success(settings);
            } else if (says_remote_missing(outcome.error())) {
                record_remote_missing(settings, now);
            } else {
                record_failure(settings, outcome.error(), now);
            }
        }
    });
}

void record_sync_outcome(const SyncOutcome& outcome) {
    save_sync_records({.aborted_rebases = 0, .outcomes = {outcome}});
}

void record_aborted_rebase() {
    save_sync_records({.aborted_rebases = 1, .outcomes = {}});
}

std::string recorded_reason(const git::GitError& error) {
    return says_remote_missing(error) ? std::string(kRemoteMissingReason) : failure_reason(error);
}

bool is_remote_missing(std::string_view stderr_text) {
    return git::classify_refusal(stderr_text) == git::Refusal::RemoteMissing;
}

std::uint64_t retry_delay_secs(std::uint32_t index) {
    return index < kRetryDelays.size() ? kRetryDelays[index] : kRetryDelays.back();
}

std::string add_seconds_rfc3339(std::string_view timestamp, std::uint64_t seconds) {
    const std::optional<chrono::sys_seconds> instant = git::parse_rfc3339(timestamp);
    if (!instant || !can_write(*instant)) {
        // No delay rather than a guessed one: the next sync is simply not held back.
        return std::string(timestamp);
    }
    return git::format_rfc3339(saturating_add(*instant, seconds));
}

}  // namespace orv::sync
