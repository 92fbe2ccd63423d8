/*
 * Converts between instants and RFC 3339 text in whole seconds. Writing splits an instant into UTC
 * calendar fields and prints them through a pattern. Reading consumes a string_view from the
 * front, piece by piece: each helper moves the view forward past what it accepted, so the calls
 * must follow the order of the format. Any mismatch, value out of range or leftover text gives
 * nullopt instead of a guess.
 */
#include <orv/git/clock.hpp>

#include <cstdio>

namespace orv::git {

namespace chrono = std::chrono;

namespace {

struct Fields {
    chrono::year_month_day date;
    chrono::hh_mm_ss<chrono::seconds> time;
};

// Rounding is towards the past, not towards zero, so that an instant before 1970 still lands on
// the right day with a time of day that is not negative.
Fields utc_fields(chrono::system_clock::time_point instant) {
    const auto seconds = chrono::floor<chrono::seconds>(instant);
    const auto day = chrono::floor<chrono::days>(seconds);
    return {chrono::year_month_day(day), chrono::hh_mm_ss<chrono::seconds>(seconds - day)};
}

// The pattern must take exactly six values in this order and of these types: int, unsigned,
// unsigned, then three ints. snprintf returns the length the full text would need, even if it was
// cut, so a pattern must fit the buffer; with four-digit years the two used here make 20 and 15
// characters.
std::string format_fields(const Fields& fields, const char* pattern) {
    char buffer[64];
    const int length = std::snprintf(
        buffer, sizeof buffer, pattern, static_cast<int>(fields.date.year()),
        static_cast<unsigned>(fields.date.month()), static_cast<unsigned>(fields.date.day()),
        static_cast<int>(fields.time.hours().count()),
        static_cast<int>(fields.time.minutes().count()),
        static_cast<int>(fields.time.seconds().count()));
    if (length < 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Reads exactly `width` ASCII digits from the front of `text`.
std::optional<int> take_digits(std::string_view& text, std::size_t width) {
    if (text.size() < width) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // The view moves only after all digits have been read; a failed call leaves it where it was.
    text.remove_prefix(width);
    return value;
}

// `accepted` is a set of single characters, not a sequence: "Tt" takes one letter of either case.
bool take_char(std::string_view& text, std::string_view accepted) {
    if (text.empty() || accepted.find(text.front()) == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// "Z" or "z" is UTC; otherwise a signed hh:mm offset east of UTC, in seconds.
std::optional<chrono::seconds> take_offset(std::string_view& text) {
    if (take_char(text, "Zz")) {
        return chrono::seconds(0);
    }
    if (text.empty() || (text.front() != '+' && text.front() != '-')) {
        return std::nullopt;
    }
    const bool east = text.front() == '+';
    text.remove_prefix(1);
    const auto hours = take_digits(text, 2);
    if (!hours || !take_char(text, ":")) {
        return std::nullopt;
    }
    const auto minutes = take_digits(text, 2);
    // The range check comes before the sum, so an offset stays below 24 hours either way.
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    const chrono::seconds offset = chrono::hours(*hours) + chrono::minutes(*minutes);
    // "+02:00" gives 7200 seconds and "-05:30" gives -19800.
    return east ? offset : -offset;
}

// The fraction carries no meaning for whole-second timestamps, but it must still be digits.
bool skip_fraction(std::string_view& text) {
    // The fraction is optional, so its absence is a success. A point with no digit after it is
    // refused, and "09.250" counts as 9 seconds, cut and not rounded.
    if (!take_char(text, ".")) {
        return true;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    text.remove_prefix(digits);
    return digits > 0;
}

}  // namespace

std::string now_rfc3339() {
    return format_rfc3339(chrono::system_clock::now());
}

std::string format_rfc3339(chrono::system_clock::time_point instant) {
    return format_fields(utc_fields(instant), "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

// Brings a timestamp with any offset to the "Z" form: "2026-12-15T14:05:09+02:00" becomes
// "2026-12-15T12:05:09Z". Fractions are lost on the way, and text that cannot be read comes back
// unchanged, so the result is not certain to be a timestamp.
std::string in_utc(std::string_view time) {
    if (auto parsed = parse_rfc3339(time)) {
        return format_rfc3339(*parsed);
    }
    return std::string(time);
}

// Gives "20261215T140509", with no zone mark; parse_rfc3339 does not read this form.
std::string format_compact_utc(chrono::system_clock::time_point instant) {
    return format_fields(utc_fields(instant), "%04d%02u%02uT%02d%02d%02d");
}

std::optional<chrono::sys_seconds> parse_rfc3339(std::string_view text) {
    const auto year = take_digits(text, 4);
    if (!year || !take_char(text, "-")) {
        return std::nullopt;
    }
    const auto month = take_digits(text, 2);
    if (!month || !take_char(text, "-")) {
        return std::nullopt;
    }
    const auto day = take_digits(text, 2);
    if (!day || !take_char(text, "Tt")) {
        return std::nullopt;
    }
    const auto hour = take_digits(text, 2);
    if (!hour || !take_char(text, ":")) {
        return std::nullopt;
    }
    const auto minute = take_digits(text, 2);
    if (!minute || !take_char(text, ":")) {
        return std::nullopt;
    }
    const auto second = take_digits(text, 2);
    if (!second || !skip_fraction(text)) {
        return std::nullopt;
    }
    const auto offset = take_offset(text);
    // The whole text must be used up: a trailing blank or word makes the timestamp invalid.
    if (!offset || !text.empty()) {
        return std::nullopt;
    }
    // A leap second (:60) cannot be told apart in whole-second UTC time, so it is refused.
    if (*hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year(*year),
                                      chrono::month(static_cast<unsigned>(*month)),
                                      chrono::day(static_cast<unsigned>(*day))};
    // Two digits can still name a day that does not exist, such as February 30. This is tested
    // before the conversion to sys_days, which would otherwise produce some other date.
    if (!date.ok()) {
        return std::nullopt;
    }
    const chrono::sys_seconds local = chrono::sys_days(date) + chrono::hours(*hour) +
                                      chrono::minutes(*minute) + chrono::seconds(*second);
    // The offset says how far the written time is ahead of UTC, so it is subtracted: 14:05 at
    // +02:00 is 12:05 UTC.
    return local - *offset;
}

}  // namespace orv::git
