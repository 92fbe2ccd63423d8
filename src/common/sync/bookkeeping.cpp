#include <orv/sync/bookkeeping.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <variant>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/refusal.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/run_stop.hpp>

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

std::string retry_time(const SyncSettings& settings, const std::string& now) {
    const std::uint32_t index =
        settings.consecutive_failures == 0 ? 0 : settings.consecutive_failures - 1;
    return add_seconds_rfc3339(now, spread_delay(retry_delay_secs(index)));
}

void record_failure(SyncSettings& settings, const git::GitError& error, const std::string& now) {
    saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = failure_reason(error);
    settings.next_retry_after_ts = retry_time(settings, now);
}

// A failure of the incident already counted: it tells the latest words and time, and the retry
// waits at least as long as it did.
void record_same_incident(SyncSettings& settings, const git::GitError& error,
                          const std::string& now) {
    settings.last_failure_ts = now;
    settings.last_failure_reason = failure_reason(error);
    const std::string retry = retry_time(settings, now);
    const auto earlier = settings.next_retry_after_ts
                             ? git::parse_rfc3339(*settings.next_retry_after_ts)
                             : std::nullopt;
    const auto later = git::parse_rfc3339(retry);
    if (!earlier || !later || *later > *earlier) {
        settings.next_retry_after_ts = retry;
    }
}

// Whether the stored record holds a failure that another sync recorded while this one ran: one
// this sync did not see when it began. (Not a comparison of times: the record keeps whole
// seconds, and two syncs a moment apart often fall in one.)
bool overlaps_recorded_failure(const SyncSettings& settings,
                               const std::optional<FailureSeen>& seen) {
    return seen && settings.consecutive_failures > 0 && failure_seen(settings) != *seen;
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
    // A sync whose runs were ended by a stop (a background sync told to stop now) learned
    // nothing about the remote: its outcomes are not the remote's doing.
    if (platform::runs_stopped_here()) {
        return;
    }
    update_stored_settings([&records](SyncSettings& settings) {
        const std::string now = git::now_rfc3339();
        for (std::uint32_t i = 0; i < records.aborted_rebases; ++i) {
            saturating_increment(settings.recovered_aborts);
        }
        bool same_incident = overlaps_recorded_failure(settings, records.seen_at_start);
        for (const SyncOutcome& outcome : records.outcomes) {
            if (outcome) {
                record_success(settings);
                same_incident = false;
            } else if (says_remote_missing(outcome.error())) {
                record_remote_missing(settings, now);
            } else if (same_incident) {
                record_same_incident(settings, outcome.error(), now);
            } else {
                record_failure(settings, outcome.error(), now);
            }
        }
    });
}

FailureSeen failure_seen(const SyncSettings& settings) {
    return {settings.consecutive_failures, settings.last_failure_ts, settings.last_failure_reason};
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

double retry_spread() {
    static const double spread = [] {
        std::random_device device;
        std::uniform_real_distribution<double> fraction(0.0, kMaxRetrySpread);
        std::mt19937_64 engine((std::uint64_t{device()} << 32) ^ device());
        return fraction(engine);
    }();
    return spread;
}

std::uint64_t spread_delay(std::uint64_t delay) {
    return delay +
           static_cast<std::uint64_t>(std::llround(static_cast<double>(delay) * retry_spread()));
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
