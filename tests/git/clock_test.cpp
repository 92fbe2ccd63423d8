/*
 * Checks the conversions between instants and RFC 3339 text: formatting, parsing, rendering the
 * current time and bringing text with an offset to UTC. One fixed instant serves several tests, so
 * the same moment is written in many ways and must come back as the same whole second. The accept
 * and reject tables mark the parser's boundary from both sides, and the last test puts arithmetic
 * between parser and formatter. Apart from the current-time test, the inputs are fixed.
 */
#include <orv/git/clock.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::git {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-14T11:22:19Z
constexpr sys_seconds kInstant = sys_days{2026y / December / 14} + 11h + 22min + 19s;

TEST(ClockTest, FormatsUtcWithWholeSecondsAndZ) {
    EXPECT_EQ(format_rfc3339(kInstant), "2026-12-14T11:22:19Z");
    // The fraction is cut, not rounded: 19.999 s stays 19 and does not become 20.
    EXPECT_EQ(format_rfc3339(kInstant + 999ms), "2026-12-14T11:22:19Z");
    EXPECT_EQ(format_rfc3339(sys_days{2026y / January / 2} + 3h + 4min + 5s),
              "2026-01-02T03:04:05Z");
    // Before the epoch the fraction is still dropped towards the earlier second.
    EXPECT_EQ(format_rfc3339(sys_days{1970y / January / 1} - 500ms), "1969-12-31T23:59:59Z");
}

TEST(ClockTest, FormatsCompactUtc) {
    EXPECT_EQ(format_compact_utc(kInstant + 250ms), "20261214T112219");
    EXPECT_EQ(format_compact_utc(sys_days{2026y / March / 4}), "20260304T000000");
}

TEST(ClockTest, NowIsAWholeSecondInstantThatParsesBack) {
    // The bounds are floored because the text has no fraction: a raw reading of 10.7 s would lie
    // after a "now" printed as 10 s.
    const auto before = floor<seconds>(system_clock::now());
    const std::string now = now_rfc3339();
    const auto after = floor<seconds>(system_clock::now());

    // Ten characters of date, "T", eight of time and "Z" make 20; the assertion also keeps back()
    // from running on an empty string.
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now.back(), 'Z');
    const auto parsed = parse_rfc3339(now);
    ASSERT_TRUE(parsed.has_value()) << now;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

// git's dates carry the committer's offset; what the library shows of them is in UTC, and text it
// cannot read passes through as it is rather than as nothing.
TEST(ClockTest, InUtcTurnsAnyOffsetIntoZAndKeepsOtherText) {
    EXPECT_EQ(in_utc("2026-12-14T12:22:19+01:00"), "2026-12-14T11:22:19Z");
    // A negative offset is added to reach UTC, here across midnight: 23:22:19 on the 13th plus 12
    // hours is 11:22:19 on the 14th.
    EXPECT_EQ(in_utc("2026-12-13T23:22:19-12:00"), "2026-12-14T11:22:19Z");
    EXPECT_EQ(in_utc("2026-12-14T11:22:19Z"), "2026-12-14T11:22:19Z");
    EXPECT_EQ(in_utc("yesterday"), "yesterday");
    EXPECT_EQ(in_utc(""), "");
}

TEST(ClockTest, ParsesInstantsWithOffsetsAndFractions) {
    // Fractions of any length shown are dropped, and the offset is subtracted: 00:52:19.25 on the
    // 15th at +13:30 is 11:22:19 on the 14th.
    const std::pair<std::string, sys_seconds> cases[] = {
        {"2026-12-14T11:22:19Z", kInstant},
        {"2026-12-14t11:22:19z", kInstant},
        {"2026-12-14T11:22:19.5Z", kInstant},
        {"2026-12-14T11:22:19.999999999Z", kInstant},
        {"2026-12-14T12:22:19+01:00", kInstant},
        {"2026-12-14T06:52:19-04:30", kInstant},
        {"2026-12-14T11:22:19+00:00", kInstant},
        {"2026-12-14T11:22:19-00:00", kInstant},
        {"2026-12-15T00:52:19.25+13:30", kInstant},
        {"2026-12-13T23:22:19-12:00", kInstant},
        {"2028-02-29T00:00:00Z", sys_days{2028y / February / 29}},
        {"2000-02-29T23:59:59Z", sys_days{2000y / February / 29} + 23h + 59min + 59s},
        {"1969-12-31T23:59:59Z", sys_seconds{-1s}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_rfc3339(text), std::optional(expected)) << text;
    }
}

TEST(ClockTest, RejectsAnythingElse) {
    // Near misses of the accepted forms: fields out of range, a second of 60, missing parts,
    // offsets without a colon or minutes, and surrounding blanks, which are not trimmed. 1900
    // fails as a century not divisible by 400, while 2000 is accepted above.
    const std::string cases[] = {
        "",
        "garbage",
        "2026-02-30T00:00:00Z",  // no such day
        "2027-02-29T00:00:00Z",  // not a leap year
        "1900-02-29T00:00:00Z",  // century, not a leap year
        "2026-04-31T00:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z",
        "2026-12-00T00:00:00Z",
        "2026-12-14T24:00:00Z",
        "2026-12-14T11:60:00Z",
        "2026-12-14T11:22:60Z",
        "2026-12-14 11:22:19Z",
        "2026-12-14T11:22:19",
        "2026-12-14T11:22Z",
        "2026-12-14",
        "2026-12-14T11:22:19.Z",
        "2026-12-14T11:22:19,5Z",
        "2026-12-14T11:22:19+0100",
        "2026-12-14T11:22:19+01",
        "2026-12-14T11:22:19+24:00",
        "2026-12-14T11:22:19+01:60",
        "2026-12-14T11:22:19UTC",
        "2026-12-14T11:22:19Zjunk",
        " 2026-12-14T11:22:19Z",
        "2026-12-14T11:22:19Z ",
        "26-12-14T11:22:19Z",
        "2026-1-14T11:22:19Z",
        "+2026-12-14T11:22:19Z",
        "2026-12-14T11:22:1aZ",
        "2026/12/14T11:22:19Z",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
    }
}

// What the sync's back-off does: parse, add seconds, format again.
TEST(ClockTest, AddingSecondsCrossesDayMonthAndYearEnds) {
    // The last row starts at an offset: 22:00 at -02:00 is already midnight UTC on 1 January, so
    // one day more gives 2 January.
    const std::tuple<std::string, seconds, std::string> cases[] = {
        {"2026-01-31T23:59:30Z", 60s, "2026-02-01T00:00:30Z"},
        {"2026-04-30T23:59:30Z", 60s, "2026-05-01T00:00:30Z"},
        {"2026-02-28T23:59:30Z", 60s, "2026-03-01T00:00:30Z"},
        {"2028-02-28T23:59:30Z", 60s, "2028-02-29T00:00:30Z"},
        {"2026-12-31T23:59:30Z", 60s, "2027-01-01T00:00:30Z"},
        {"2026-12-31T22:00:00-02:00", 86400s, "2027-01-02T00:00:00Z"},
    };
    for (const auto& [start, delay, expected] : cases) {
        const auto parsed = parse_rfc3339(start);
        ASSERT_TRUE(parsed.has_value()) << start;
        EXPECT_EQ(format_rfc3339(*parsed + delay), expected) << start;
    }
}

}  // namespace
}  // namespace orv::git
