// Timestamps on arbitrary bytes: the RFC 3339 parser, the formatter and the bookkeeping's seconds
// arithmetic. The input's last eight bytes (fewer when it is short) are a little-endian number of
// seconds and the rest is the text.
// - parse_rfc3339 accepts exactly "YYYY-MM-DDTHH:MM:SS", an optional fraction and "Z" or an
//   offset, with a real date, hours to 23, minutes and seconds to 59 and offsets to 23:59, and
//   gives the instant glibc's timegm gives for those fields less the offset;
// - format_rfc3339 writes an instant of the years 0000-9999 so that it parses back to itself, and
//   a text already in that form comes out unchanged;
// - add_seconds_rfc3339 leaves text it cannot parse (or whose instant it could not write) as it is
//   and otherwise gives the instant that many seconds later, stopping at the last second that both
//   the clock holds and a four-digit year can write;
// - the retry delays never shrink as failures add up;
// - git's words for a missing remote are seen whatever lines come before and after them.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <orv/git/clock.hpp>
#include <orv/sync/bookkeeping.hpp>
#include "support/check.hpp"

namespace {

namespace chrono = std::chrono;
using orv::fuzz::require;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int number(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Whether `text` has the shape of `shape`, where 'd' stands for a digit.
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !is_digit(text[i]) : shape[i] != text[i]) {
            return false;
        }
    }
    return true;
}

// The instant the text names, read here without the library: the fields are checked and summed
// by timegm, whose normalising of an impossible date (February 30th) shows that it is one.
std::optional<chrono::sys_seconds> expected_instant(std::string_view text) {
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) {
        return std::nullopt;
    }
    std::string head(text.substr(0, 19));
    head[10] = 'T';
    if (!has_shape(head, "dddd-dd-ddTdd:dd:dd")) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(19);
    if (rest.starts_with('.')) {
        std::size_t digits = 1;
        while (digits < rest.size() && is_digit(rest[digits])) {
            ++digits;
        }
        if (digits == 1) {
            return std::nullopt;
        }
        rest.remove_prefix(digits);
    }
    long offset = 0;
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
               has_shape(rest.substr(1), "dd:dd")) {
        const int hours = number(rest, 1, 2);
        const int minutes = number(rest, 4, 2);
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offset = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
    } else {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = number(text, 0, 4) - 1900;
    fields.tm_mon = number(text, 5, 2) - 1;
    fields.tm_mday = number(text, 8, 2);
    fields.tm_hour = number(text, 11, 2);
    fields.tm_min = number(text, 14, 2);
    fields.tm_sec = number(text, 17, 2);
    if (fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 59 || fields.tm_mon < 0 ||
        fields.tm_mon > 11 || fields.tm_mday < 1) {
        return std::nullopt;
    }
    const std::tm asked = fields;
    const std::time_t seconds = ::timegm(&fields);
    if (fields.tm_mday != asked.tm_mday || fields.tm_mon != asked.tm_mon) {
        return std::nullopt;
    }
    return chrono::sys_seconds(chrono::seconds(seconds - offset));
}

// The instants a timestamp can write (a four-digit year) that the clock holds as well.
constexpr chrono::sys_seconds kFirst =
    std::max(chrono::ceil<chrono::seconds>(chrono::system_clock::time_point::min()),
             chrono::sys_seconds(chrono::sys_days(chrono::year(0) / 1 / 1)));
constexpr chrono::sys_seconds kLast =
    std::min(chrono::floor<chrono::seconds>(chrono::system_clock::time_point::max()),
             chrono::sys_days(chrono::year(9999) / 12 / 31) + chrono::hours(23) +
                 chrono::minutes(59) + chrono::seconds(59));

bool writable(chrono::sys_seconds instant) {
    return instant >= kFirst && instant <= kLast;
}

void check_format(chrono::sys_seconds instant, std::string_view text) {
    if (!writable(instant)) {
        return;
    }
    const std::string formatted = orv::git::format_rfc3339(instant);
    require(orv::git::parse_rfc3339(formatted) == instant, "a formatted instant parses back");
    require(has_shape(formatted, "dddd-dd-ddTdd:dd:ddZ"), "the formatted form is fixed");
    if (has_shape(text, "dddd-dd-ddTdd:dd:ddZ")) {
        require(formatted == text, "the formatted form of a formatted text is that text");
    }
}

void check_add_seconds(std::string_view text, std::optional<chrono::sys_seconds> instant,
                       std::uint64_t seconds) {
    const std::string later = orv::sync::add_seconds_rfc3339(text, seconds);
    if (!instant || !writable(*instant)) {
        require(later == text, "text that cannot be parsed or written comes back unchanged");
        return;
    }
    const auto room = static_cast<std::uint64_t>((kLast - *instant).count());
    const chrono::sys_seconds expected =
        *instant + chrono::seconds(static_cast<std::int64_t>(std::min(seconds, room)));
    require(orv::git::parse_rfc3339(later) == expected,
            "the later instant is the sum, stopping at the last one that can be written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider bytes(data, size);
    const auto seconds = bytes.ConsumeIntegral<std::uint64_t>();
    const std::string text = bytes.ConsumeRemainingBytesAsString();

    const auto instant = orv::git::parse_rfc3339(text);
    require(instant == expected_instant(text), "the parser reads the instant the text names");
    if (instant) {
        check_format(*instant, text);
    }
    check_add_seconds(text, instant, seconds);

    const auto index = static_cast<std::uint32_t>(seconds);
    const std::uint64_t delay = orv::sync::retry_delay_secs(index);
    require(delay >= 60 && delay <= 86400, "a retry delay is one minute to one day");
    if (index > 0) {
        require(orv::sync::retry_delay_secs(index - 1) <= delay, "retry delays never shrink");
    }
    if (orv::sync::is_remote_missing(text)) {
        require(orv::sync::is_remote_missing("remote: counting\n" + text + "\nfatal: end"),
                "a missing remote is still seen among other lines");
    }
    return 0;
}
