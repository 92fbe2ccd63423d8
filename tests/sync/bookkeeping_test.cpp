/*
 * Exercises how the results of a sync are turned into the stored failure record: failure count,
 * reason, failure time, retry time and sync state. A typical test opens a TestHome, saves a
 * starting record with store(), feeds in outcomes, then loads the settings again and compares what
 * reached the disk. The home has to exist before the first save and stay in scope until the last
 * load, because it decides where the settings file lies. Retry times are compared as distances
 * from the stored failure time, with the spread applied on both sides. The tests of pure helpers
 * near the end need no home.
 */
#include <orv/sync/bookkeeping.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <orv/base/io_error.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include "support/files.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

using git::GitError;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

using Outcome = std::expected<std::string, GitError>;

// The counters stop at this value instead of wrapping to 0, which would make a long run of
// failures look like a clean record.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Builds the error side of an Outcome from whichever alternative of GitError a case needs, such as
// TimedOut or SpawnFailed.
Outcome failed(GitError error) {
    return std::unexpected(std::move(error));
}

// The text goes in raw, line end included, so that trimming is left to the code under test:
// "msg\n" has to be stored as "nonzero: msg".
Outcome nonzero(std::string stderr_text) {
    return failed(git::NonZeroExit{std::move(stderr_text)});
}

// The common starting point, with no failure recorded: counters at 0 and no failure or retry time.
// The URL and the acknowledgement time are set so that a test can notice if a record drops them.
SyncSettings enabled_settings() {
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = "/srv/remotes/agents.git";
    settings.acked_ts = "2026-01-02T03:04:05Z";
    return settings;
}

// Needs a live TestHome. ASSERT_TRUE only compiles in a function returning void, and on failure it
// leaves this helper, not the test that called it.
void store(const SyncSettings& settings) {
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
}

// Seconds from `from` to `to`; both must parse.
std::int64_t seconds_between(const std::optional<std::string>& from,
                             const std::optional<std::string>& to) {
    // EXPECT plus an early return, since ASSERT cannot be used in a function that returns a value.
    // The -1 also fails the caller's comparison, because the distances expected in these tests are
    // 60 or more.
    EXPECT_TRUE(from && to);
    if (!from || !to) {
        return -1;
    }
    const auto start = git::parse_rfc3339(*from);
    const auto end = git::parse_rfc3339(*to);
    EXPECT_TRUE(start && end) << *from << " / " << *to;
    if (!start || !end) {
        return -1;
    }
    return (*end - *start).count();
}

// A delay as a failure record holds it: with this process's spread (bookkeeping.hpp).
std::int64_t spread(std::int64_t delay) {
    // Works only because the records are made in this same process and so share its one draw.
    // Comparing with a bare 60 would fail whenever the draw lengthens the delay.
    return static_cast<std::int64_t>(spread_delay(static_cast<std::uint64_t>(delay)));
}

// Records `outcome` and returns what was stored, with the clock read around the record so that
// "now" can be checked without stopping time.
struct Recorded {
    // Loaded back from the settings file, so a record that was computed but not saved shows up as
    // a difference.
    SyncSettings settings;
    std::string before;
    std::string after;
};

// The order matters: one clock reading on each side of the record brackets the stored failure
// time, whatever the speed of the machine.
Recorded record(const Outcome& outcome) {
    Recorded result;
    result.before = git::now_rfc3339();
    record_sync_outcome(outcome);
    result.after = git::now_rfc3339();
    result.settings = owlery::load_sync_settings();
    return result;
}

// Compares the timestamps as text, which orders them by time as long as all share one format and
// zone. Both bounds are inclusive because the readings and the record often fall within the same
// second.
void expect_stamped_now(const Recorded& recorded) {
    ASSERT_TRUE(recorded.settings.last_failure_ts.has_value());
    EXPECT_GE(*recorded.settings.last_failure_ts, recorded.before);
    EXPECT_LE(*recorded.settings.last_failure_ts, recorded.after);
}

// ---- outcomes -------------------------------------------------------------------------------

TEST(SyncBookkeepingTest, SuccessAfterFailuresClearsTheFailureRecordOnly) {
    TestHome home;
    SyncSettings before = enabled_settings();
    before.consecutive_failures = 3;
    // Aborted rebases are counted apart from failures, so this 2 has to outlast the success.
    before.recovered_aborts = 2;
    before.last_failure_ts = "2026-05-01T10:00:00Z";
    before.last_failure_reason = "timeout";
    before.next_retry_after_ts = "2026-05-01T10:15:00Z";
    store(before);

    record_sync_outcome(Outcome("pushed"));

    // Starts from the whole earlier record and undoes just the four failure fields. The full
    // comparison then also catches a success that touches the state, the URL, the acknowledgement
    // or the abort counter.
    SyncSettings expected = before;
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    EXPECT_EQ(owlery::load_sync_settings(), expected);
}

// A sync stopped as Failing is not started again by a later success: the failure fields may be
// cleared, but the state needs some other change to become Enabled.
TEST(SyncBookkeepingTest, SuccessDoesNotLiftFailingState) {
    TestHome home;
    SyncSettings before = enabled_settings();
    before.state = SyncState::Failing;
    before.last_failure_reason = "remote-404";
    store(before);

    record_sync_outcome(Outcome(""));

    EXPECT_EQ(owlery::load_sync_settings().state, SyncState::Failing);
}

// With no earlier failure the delay comes from index 0 of the retry table, 60 seconds, counted
// from the stored failure time and not from the moment of the check.
TEST(SyncBookkeepingTest, FirstFailureCountsWithTrimmedReasonAnd60sBackOff) {
    TestHome home;
    store(enabled_settings());

    const Recorded recorded = record(nonzero("msg\n"));

    const SyncSettings& after = recorded.settings;
    EXPECT_EQ(after.consecutive_failures, 1u);
    EXPECT_EQ(after.last_failure_reason, "nonzero: msg");
    expect_stamped_now(recorded);
    EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts), spread(60));
    EXPECT_EQ(after.state, SyncState::Enabled);
    EXPECT_EQ(after.remote_url, enabled_settings().remote_url);
    EXPECT_EQ(after.acked_ts, enabled_settings().acked_ts);
}

// The delay is chosen by the number of failures before this one. With 1 stored, the new failure
// makes 2 and waits 300 seconds; with 5 stored it waits 86400, and the wait grows no further. At
// the largest count the counter stays put and the longest delay still applies.
TEST(SyncBookkeepingTest, BackOffGrowsWithTheFailureCount) {
    struct Case {
        std::uint32_t failures_before;
        std::uint32_t failures_after;
        std::int64_t delay;
    };
    const std::vector<Case> cases = {
        {1, 2, 300},
        {2, 3, 900},
        {3, 4, 3600},
        {4, 5, 21600},
        {5, 6, 86400},
        {99, 100, 86400},
        {kMaxCount - 1, kMaxCount, 86400},
        {kMaxCount, kMaxCount, 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures_before);
        TestHome home;
        SyncSettings before = enabled_settings();
        before.consecutive_failures = c.failures_before;
        // An arbitrary nonzero value, there to show that a failure leaves the abort counter alone.
        before.recovered_aborts = 7;
        store(before);

        const Recorded recorded = record(failed(git::TimedOut{}));

        const SyncSettings& after = recorded.settings;
        EXPECT_EQ(after.consecutive_failures, c.failures_after);
        EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts),
                  spread(c.delay));
        EXPECT_EQ(after.recovered_aborts, 7u);
    }
}

// Each call loads what the one before it saved, so the count goes 0, 1, 2 and the second delay is
// 300 seconds. The later reason replaces the earlier one.
TEST(SyncBookkeepingTest, TwoFailuresOfOneSyncCountTwice) {
    TestHome home;
    store(enabled_settings());

    record_sync_outcome(nonzero("rebase failed\n"));
    const Recorded recorded = record(nonzero("push failed\n"));

    EXPECT_EQ(recorded.settings.consecutive_failures, 2u);
    EXPECT_EQ(recorded.settings.last_failure_reason, "nonzero: push failed");
    EXPECT_EQ(
        seconds_between(recorded.settings.last_failure_ts, recorded.settings.next_retry_after_ts),
        spread(300));
}

// The records of one sync, saved at once, read as if each had been saved in turn: aborted
// rebases first, then the outcomes in order. After two earlier failures, a success and then a
// failure leave one failure; a failure alone a third.
TEST(SyncBookkeepingTest, RecordsOfOneSyncSavedAtOnceBuildOnEachOther) {
    // A delay of -1 means that no retry time may be left in the record.
    struct Case {
        const char* name;
        SyncRecords records;
        std::uint32_t failures;
        std::uint32_t aborts;
        std::optional<std::string> reason;
        std::int64_t delay;
    };
    // All cases begin with two failures. In "failed rebase, failed push" the count goes 2, 3, 4,
    // and the last failure, with three before it, waits 3600 seconds. In the aborted rebase case
    // the leading 1 raises the abort counter, and the successes after it clear the failure fields
    // without resetting that counter.
    const Case cases[] = {
        {"success, then a refused push",
         {0, {Outcome(""), nonzero("refused\n")}},
         1,
         0,
         "nonzero: refused",
         60},
        {"a refused push alone", {0, {nonzero("refused\n")}}, 3, 0, "nonzero: refused", 900},
        {"failed rebase, failed push",
         {0, {nonzero("rebase\n"), nonzero("push\n")}},
         4,
         0,
         "nonzero: push",
         3600},
        {"aborted rebase, then successes", {1, {Outcome(""), Outcome("")}}, 0, 1, std::nullopt, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        SyncSettings before = enabled_settings();
        // A complete failure record, so that the case ending in success has a reason and a retry
        // time to clear.
        before.consecutive_failures = 2;
        before.last_failure_reason = "nonzero: earlier";
        before.last_failure_ts = "2026-01-02T03:04:05Z";
        before.next_retry_after_ts = "2026-01-02T03:09:05Z";
        store(before);

        save_sync_records(c.records);

        const SyncSettings after = owlery::load_sync_settings();
        EXPECT_EQ(after.consecutive_failures, c.failures);
        EXPECT_EQ(after.recovered_aborts, c.aborts);
        EXPECT_EQ(after.last_failure_reason, c.reason);
        if (c.delay >= 0) {
            EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts),
                      spread(c.delay));
        } else {
            EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
        }
    }
}

// Syncs that overlap in time meet one incident (a server down for everyone who tried at that
// moment): a failure of a sync during which another sync recorded a failure (the record is not
// the one it began from) adds nothing to the count, takes the failure's time and words, and never
// brings the retry earlier. A sync that found the record as it began counts as documented.
TEST(SyncBookkeepingTest, FailuresOfOverlappingSyncsCountOnce) {
    SyncSettings stored = enabled_settings();
    stored.consecutive_failures = 3;
    stored.last_failure_ts = "2026-05-01T10:00:00Z";
    stored.last_failure_reason = "timeout";
    // Far ahead: an overlapping failure never brings the retry earlier.
    stored.next_retry_after_ts = "2999-01-01T00:00:00Z";
    // Taken from the very record that gets stored, so it stands for a sync that began after the
    // last recorded failure and saw nothing change since.
    const FailureSeen as_stored = failure_seen(stored);
    // One failure fewer and a minute earlier than the stored record: the sync began, then another
    // one recorded the third failure.
    const FailureSeen before_it = {2, "2026-05-01T09:59:00Z", "timeout"};
    const FailureSeen clean = {};
    struct Case {
        const char* name;
        std::optional<FailureSeen> seen;
        std::vector<Outcome> outcomes;
        std::uint32_t failures;
        bool retry_kept;  // the stored retry time is still the one in force
    };
    // A sync that saw the stored record counts both of its own failures, 3 to 4 to 5: its first
    // one must not make the second look like another sync's. Without a seen record there is
    // nothing to compare, so the failure counts. A success clears the record, and the failure
    // after it starts again at 1 with a 60 second delay, even if the sync had overlapped.
    const std::vector<Case> cases = {
        {"another failed meanwhile", before_it, {nonzero("503\n")}, 3, true},
        {"began on a clean record", clean, {nonzero("503\n")}, 3, true},
        {"two failures of one overlapping sync",
         before_it,
         {nonzero("rebase\n"), nonzero("503\n")},
         3,
         true},
        {"nobody failed meanwhile", as_stored, {nonzero("503\n")}, 4, false},
        {"two failures, nobody else's",
         as_stored,
         {nonzero("rebase\n"), nonzero("503\n")},
         5,
         false},
        {"no record seen", std::nullopt, {nonzero("503\n")}, 4, false},
        {"a success in between ends the incident",
         before_it,
         {Outcome(""), nonzero("503\n")},
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        store(stored);
        // Read before the save, as a lower bound: the stored failure time has to move forward even
        // where the count stays at 3.
        const std::string now = git::now_rfc3339();

        save_sync_records({.aborted_rebases = 0, .outcomes = c.outcomes, .seen_at_start = c.seen});

        const SyncSettings after = owlery::load_sync_settings();
        EXPECT_EQ(after.consecutive_failures, c.failures);
        EXPECT_EQ(after.last_failure_reason, "nonzero: 503");
        ASSERT_TRUE(after.last_failure_ts.has_value());
        EXPECT_GE(*after.last_failure_ts, now);
        // A failure that counts sets the retry time afresh, even though that is far earlier than
        // the stored one in 2999. Only an overlapping failure keeps the later of the two.
        if (c.retry_kept) {
            EXPECT_EQ(after.next_retry_after_ts, stored.next_retry_after_ts);
        } else {
            // The table index is the number of failures before the last one, so a count of 4 gives
            // index 3 and 3600 seconds. The cases that get here have a count of at least 1, so the
            // subtraction cannot wrap.
            EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts),
                      spread(static_cast<std::int64_t>(retry_delay_secs(c.failures - 1))));
        }
    }
}

// An overlapping failure whose own back-off ends later than the stored one moves it later.
TEST(SyncBookkeepingTest, OverlappingFailureKeepsTheLaterRetryTime) {
    // The count stays at 5, so the delay is the one a fifth failure gets, 21600 seconds, and not
    // the 86400 of a sixth.
    TestHome home;
    SyncSettings before = enabled_settings();
    before.consecutive_failures = 5;
    before.last_failure_ts = git::now_rfc3339();
    before.last_failure_reason = "timeout";
    // Already due, so any back-off counted from the new failure ends later and has to win.
    before.next_retry_after_ts = before.last_failure_ts;
    store(before);

    // A default FailureSeen stands for a sync that began on a clean record. It differs from the
    // stored one, which makes this failure an overlapping one.
    save_sync_records({.aborted_rebases = 0,
                       .outcomes = {failed(git::TimedOut{})},
                       .seen_at_start = FailureSeen{}});

    const SyncSettings after = owlery::load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 5u);
    EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts), spread(21600));
}

// The spread only lengthens a delay, so a retry never comes before the time in the table. A delay
// of 0 stays 0, and the extra 0.5 in the upper bound leaves room for rounding to whole seconds.
TEST(SyncBookkeepingTest, RetrySpreadIsAFewPercentAtMost) {
    EXPECT_GE(retry_spread(), 0.0);
    EXPECT_LT(retry_spread(), kMaxRetrySpread);
    EXPECT_EQ(spread_delay(0), 0u);
    for (const std::uint64_t delay : {60u, 300u, 900u, 3600u, 21600u, 86400u}) {
        EXPECT_GE(spread_delay(delay), delay);
        EXPECT_LE(static_cast<double>(spread_delay(delay)),
                  static_cast<double>(delay) * (1 + kMaxRetrySpread) + 0.5)
            << delay;
    }
    // One draw per process: the same delay always gets the same spread.
    EXPECT_EQ(spread_delay(86400), spread_delay(86400));
}

// A success on a clean record changes nothing, and nothing is written: the file stays the file
// it was (a save would replace it with a new one).
TEST(SyncBookkeepingTest, SuccessOnACleanRecordWritesNothing) {
    TestHome home;
    store(enabled_settings());
    const auto path = owlery::sync_settings_path();
    const auto version = platform::file_version(path);
    // Without a version to start from, two failed readings could compare equal and the check at
    // the end would prove nothing.
    ASSERT_TRUE(version.has_value());

    save_sync_records({0, {Outcome("pushed")}});

    EXPECT_EQ(platform::file_version(path), version);
}

// Only the ends of the error text are trimmed: inner line breaks stay, and blank stderr leaves the
// bare prefix with its space. Bytes that are not valid UTF-8 are replaced, not dropped, and the
// failure is still recorded. The "Repository not found" inside a WaitFailed must leave the state
// Enabled, as it would stop syncing if it were read as git's answer.
TEST(SyncBookkeepingTest, ReasonTextsOfOrdinaryFailures) {
    struct Case {
        const char* name;
        GitError error;
        std::string reason;
    };
    // A marker inside anything but a NonZeroExit is not git's word on the remote.
    const std::vector<Case> cases = {
        {"timeout", git::TimedOut{}, "timeout"},
        {"spawn", git::SpawnFailed{}, "spawn-failed"},
        {"io", git::WaitFailed{base::io_error_other("Repository not found")},
         "io: Repository not found"},
        {"empty stderr", git::NonZeroExit{""}, "nonzero: "},
        {"blank stderr", git::NonZeroExit{" \t\r\n"}, "nonzero: "},
        {"two lines", git::NonZeroExit{"  error: one\nhint: two\n\n"},
         "nonzero: error: one\nhint: two"},
        {"marker in other case", git::NonZeroExit{"fatal: repository not found\n"},
         "nonzero: fatal: repository not found"},
        // A system message in another code page: recorded all the same, as UTF-8.
        {"io text that is not UTF-8",
         git::WaitFailed{base::io_error_other("Zugriff verweigert \xE4")},
         "io: Zugriff verweigert \xEF\xBF\xBD"},
        {"stderr that is not UTF-8", git::NonZeroExit{"fatal: caf\xE9\n"},
         "nonzero: fatal: caf\xEF\xBF\xBD"},
    };
    // The reason differs from case to case but the bookkeeping does not: each of these is an
    // ordinary first failure, with a count of 1 and a 60 second delay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        store(enabled_settings());

        const Recorded recorded = record(failed(c.error));

        EXPECT_EQ(recorded.settings.state, SyncState::Enabled);
        EXPECT_EQ(recorded.settings.last_failure_reason, c.reason);
        EXPECT_EQ(recorded.settings.consecutive_failures, 1u);
        expect_stamped_now(recorded);
        EXPECT_EQ(seconds_between(recorded.settings.last_failure_ts,
                                  recorded.settings.next_retry_after_ts),
                  spread(60));
    }
}

// A missing remote is handled apart from the retry table: it changes the state, the reason and the
// failure time, while the count of 2 and the old retry time stay as they were.
TEST(SyncBookkeepingTest, MissingRemoteStopsSyncAndKeepsTheBackOff) {
    const std::vector<std::string> stderr_texts = {
        "remote: Repository not found.\nfatal: repository 'x' not found\n",
        "ERROR: Repository not found\n",
        "remote: Repository unavailable due to DMCA takedown.\n",
        "fatal: unable to access 'https://h/x.git/': The requested URL returned error: HTTP 404",
        "error: 404 Not Found\n",
    };
    for (const std::string& text : stderr_texts) {
        SCOPED_TRACE(text);
        TestHome home;
        SyncSettings before = enabled_settings();
        before.consecutive_failures = 2;
        before.recovered_aborts = 1;
        before.last_failure_ts = "2026-05-01T10:00:00Z";
        before.last_failure_reason = "timeout";
        before.next_retry_after_ts = "2026-05-01T10:05:00Z";
        store(before);

        const Recorded recorded = record(nonzero(text));

        SyncSettings expected = before;
        expected.state = SyncState::Failing;
        expected.last_failure_reason = "remote-404";
        // The exact time cannot be known beforehand, so it is copied to let the whole records be
        // compared. The stamp check after that makes sure it is a fresh one.
        expected.last_failure_ts = recorded.settings.last_failure_ts;
        EXPECT_EQ(recorded.settings, expected);
        expect_stamped_now(recorded);
    }
}

// Not a failure as far as the record goes: the failure count and the retry time stay, so an
// aborted rebase neither lengthens nor shortens the back-off. The counter stops at its maximum,
// like the failure count.
TEST(SyncBookkeepingTest, AbortedRebaseRaisesOnlyItsCounter) {
    struct Case {
        std::uint32_t before;
        std::uint32_t after;
    };
    for (const Case& c : {Case{0, 1}, Case{41, 42}, Case{kMaxCount, kMaxCount}}) {
        SCOPED_TRACE(c.before);
        TestHome home;
        SyncSettings before = enabled_settings();
        before.recovered_aborts = c.before;
        before.consecutive_failures = 3;
        before.next_retry_after_ts = "2026-05-01T10:15:00Z";
        store(before);

        record_aborted_rebase();

        SyncSettings expected = before;
        expected.recovered_aborts = c.after;
        EXPECT_EQ(owlery::load_sync_settings(), expected);
    }
}

// ---- records that find no usable stored settings ------------------------------------------

TEST(SyncBookkeepingTest, RecordsOnDamagedSettingsDropAndLeaveTheFile) {
    // Three kinds of damage: a value out of range in otherwise complete JSON, JSON cut off before
    // its closing braces, and valid JSON without the sync section.
    const std::vector<std::string> contents = {
        R"({"sync": {"state": "enabled", "remote_url": "/r.git", "consecutive_failures": -1}})",
        R"({"sync": {"state": "enabled", "remote_url": "/r.git")",
        R"({"other": 1})",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        TestHome home;
        const auto path = owlery::sync_settings_path();
        write_text(path, content);

        // One call for each path that could save: an ordinary failure, a missing remote, a success
        // and an aborted rebase. A save from any of them would overwrite contents that someone may
        // still want to repair.
        record_sync_outcome(nonzero("boom\n"));
        record_sync_outcome(nonzero("remote: Repository not found\n"));
        record_sync_outcome(Outcome("ok"));
        record_aborted_rebase();

        EXPECT_EQ(read_text(path), content);
    }
}

// Recording only updates settings that exist. A file created here would hold a failure record for
// a sync that was never set up.
TEST(SyncBookkeepingTest, RecordsWithoutASettingsFileCreateNone) {
    TestHome home;
    const auto path = owlery::sync_settings_path();

    record_sync_outcome(failed(git::TimedOut{}));
    record_aborted_rebase();

    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- pure helpers ---------------------------------------------------------------------------

TEST(SyncBookkeepingTest, MissingRemoteMarkersAreCaseSensitiveSubstrings) {
    struct Case {
        std::string text;
        bool missing;
    };
    // Two kinds of match are covered. The fixed markers count anywhere in the text but must agree
    // in case and spacing, so a doubled space fails. The quoted repository line has to fill a
    // whole line, apart from its line end: "hint: " before it or ", retrying" after it rules it
    // out.
    const std::vector<Case> cases = {
        {"Repository not found", true},
        {"xxRepository not foundxx", true},
        {"remote: Repository", true},
        {"HTTP 404", true},
        {"404 Not Found", true},
        {"", false},
        {"repository not found", false},
        {"Remote: Repository", false},
        {"http 404", false},
        {"404 not found", false},
        {"HTTP 403", false},
        {"Repository  not found", false},
        {"fatal: 'origin' does not appear to be a git repository\n", false},
        // git's own line for a smart-HTTP 404, on any line of the text.
        {"fatal: repository 'http://127.0.0.1:8080/git/missing.git/' not found\n", true},
        {"fatal: repository 'https://example.invalid/x.git/' not found\r\n", true},
        {"warning: redirecting\nfatal: repository 'http://h/x/' not found", true},
        {"fatal: repository '/srv/x.git' does not exist\n", false},
        {"hint: fatal: repository 'http://h/x/' not found\n", false},
        {"fatal: repository 'http://h/x/' not found, retrying\n", false},
        // What an ssh server with git on it says of a path with no repository.
        {"fatal: '/srv/missing.git' does not appear to be a git repository\n"
         "fatal: Could not read from remote repository.\n",
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_remote_missing(c.text), c.missing) << c.text;
    }
}

// The index is the number of failures already recorded, so 0 belongs to the first failure. From
// index 5 on the delay stays at 86400, and the largest count must not read past the end of the
// table.
TEST(SyncBookkeepingTest, RetryDelayTable) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
        {0, 60},    {1, 300},   {2, 900},    {3, 3600},          {4, 21600},
        {5, 86400}, {6, 86400}, {99, 86400}, {kMaxCount, 86400},
    };
    for (const auto& [index, delay] : cases) {
        EXPECT_EQ(retry_delay_secs(index), delay) << index;
    }
}

TEST(SyncBookkeepingTest, AddSecondsAddsToTheInstantAndWritesUtc) {
    struct Case {
        std::string timestamp;
        std::uint64_t seconds;
        std::string expected;
    };
    // The offset is taken off before the seconds are added: 20:00 at -05:30 is 01:30 UTC on the
    // next day, and 60 seconds more give 01:31. Fractions are cut, not rounded, so 12:00:00.987
    // plus 1 gives 12:00:01. In the last rows, 23:47:16 is the final whole second that a signed
    // 64-bit count of nanoseconds since 1970 can reach.
    const std::vector<Case> cases = {
        {"2026-01-31T23:59:30Z", 60, "2026-02-01T00:00:30Z"},
        {"2026-04-30T23:59:30Z", 60, "2026-05-01T00:00:30Z"},
        {"2026-12-31T23:59:30Z", 60, "2027-01-01T00:00:30Z"},
        {"2028-02-28T23:59:59Z", 1, "2028-02-29T00:00:00Z"},
        {"2026-02-28T23:59:59Z", 1, "2026-03-01T00:00:00Z"},
        {"2026-06-15T12:00:00Z", 0, "2026-06-15T12:00:00Z"},
        {"2026-06-15T12:00:00Z", 86400, "2026-06-16T12:00:00Z"},
        {"2026-03-01T01:00:00+02:00", 0, "2026-02-28T23:00:00Z"},
        {"2026-12-31T20:00:00-05:30", 60, "2027-01-01T01:31:00Z"},
        {"2026-06-15T12:00:00.987Z", 1, "2026-06-15T12:00:01Z"},
        {"2026-06-15t12:00:00z", 1, "2026-06-15T12:00:01Z"},
        // Past what the clock can hold, the result stays at its last second instead of wrapping
        // into the past (which would lift the back-off at once).
        {"2262-04-11T00:00:00Z", 86400, "2262-04-11T23:47:16Z"},
        {"2026-06-15T12:00:00Z", std::numeric_limits<std::uint64_t>::max(), "2262-04-11T23:47:16Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add_seconds_rfc3339(c.timestamp, c.seconds), c.expected)
            << c.timestamp << " + " << c.seconds;
    }
}

// Whatever the clock's span (libc++'s reaches year 294247, MSVC's 30828), the result is a
// timestamp the parser reads back, never one before the start: a year past 9999 would come out
// wrapped or five digits long, and a year before 0000 with a sign.
TEST(SyncBookkeepingTest, AddSecondsAlwaysGivesATimestampThatReadsBack) {
    const std::vector<std::string> starts = {"2026-06-15T12:00:00Z", "9999-12-31T23:59:59Z",
                                             "0000-01-01T00:00:00+00:01"};
    // 2^40 seconds are about 34,800 years, which a signed 64-bit count of microseconds can hold
    // but a four-digit year cannot. 2^49 overflows that count too, so the limits of the clock and
    // of the year format are both met.
    const std::vector<std::uint64_t> delays = {86400, std::uint64_t{1} << 40,
                                               std::uint64_t{1} << 49,
                                               std::numeric_limits<std::uint64_t>::max()};
    for (const std::string& start : starts) {
        for (const std::uint64_t delay : delays) {
            const std::string later = add_seconds_rfc3339(start, delay);
            const auto instant = git::parse_rfc3339(later);
            // Has to be fatal, because the next check dereferences the instant.
            ASSERT_TRUE(instant.has_value()) << start << " + " << delay << " gave " << later;
            // Not a strict comparison: a start already at the edge of what can be written may come
            // back without any delay added.
            EXPECT_GE(*instant, *git::parse_rfc3339(start)) << start << " + " << delay;
        }
    }
}

TEST(SyncBookkeepingTest, AddSecondsReturnsUnparsableTextUnchanged) {
    // The malformed entries break different rules: no such day, a space in place of the T, no
    // zone, hour 24, an offset without its colon. Returning the input lets a damaged stored time
    // pass through without being replaced by an invented one.
    const std::vector<std::string> texts = {
        "",
        "soon",
        "2026-02-30T00:00:00Z",
        "2026-06-15 12:00:00Z",
        "2026-06-15T12:00:00",
        "2026-06-15T24:00:00Z",
        "2026-06-15T12:00:00+0200",
        // Real dates the clock cannot hold: no delay rather than a wrapped one.
        "9999-12-31T23:00:00Z",
        "0001-01-01T00:00:00Z",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(add_seconds_rfc3339(text, 60), text);
    }
}

}  // namespace
}  // namespace orv::sync
