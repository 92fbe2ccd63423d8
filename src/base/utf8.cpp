/*
 * Validates, repairs, trims, counts, cuts, splits and quotes UTF-8 text held as bytes. One strict
 * sequence check serves validation, lossy decoding and trimming at the front. Trimming at the
 * back, counting and cutting look only for bytes that are not continuation bytes (10xxxxxx), so
 * their results are exact only for valid text. The string_view results are slices of the caller's
 * buffer, which must outlive them.
 */
#include <orv/base/utf8.hpp>

#include <array>
#include <cstdint>
#include <cstdio>

namespace orv::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 plus the length of the maximal invalid
// subpart in `bad_len` when the bytes there do not form one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len) {
    // char may be signed, and then a byte such as 0xC2 would compare as negative in the range
    // tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    bad_len = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    // Bounds for the second byte only; later bytes take the full 80..BF. E0 and F0 raise the lower
    // bound to refuse overlong forms (E0 80 80 would be U+0000 in three bytes), ED lowers the
    // upper one to refuse surrogates, and F4 to stop at U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEC) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (lead >= 0xEE && lead <= 0xEF) {
        need = 2;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // A stray continuation byte, C0 or C1 (always overlong), or F5 and above (past U+10FFFF):
        // one bad byte.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad_len = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) {
            // The k bytes before this one form the bad part, and this one is read afresh as a
            // possible lead: E2 82 41 gives 2, and 41 survives as "A".
            bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

// Checks nothing itself, so `len` must be the length of a valid sequence at `i`. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
    };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    constexpr std::array<char32_t, 8> kOther = {0x85,   0xA0,   0x1680, 0x2028,
                                                0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2000 && c <= 0x200A)) {
        return true;
    }
    for (char32_t o : kOther) {
        if (c == o) {
            return true;
        }
    }
    return false;
}

// Start offset of the last scalar value that ends at `end` in valid UTF-8.
std::size_t previous_scalar_start(std::string_view s, std::size_t end) {
    // `end` must be above zero, or the subtraction wraps around.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < bytes.size()) {
        const std::size_t len = valid_sequence_length(bytes, i, bad);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < bytes.size()) {
        const std::size_t len = valid_sequence_length(bytes, i, bad);
        if (len == 0) {
            out.append(kReplacement);
            // Each maximal bad part becomes one U+FFFD and is skipped whole; `bad` is at least 1,
            // so the loop always advances.
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previous_scalar_start(text, end);
        if (!is_white_space(decode_at(text, start, end - start))) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t bad = 0;
    while (begin < text.size()) {
        std::size_t len = valid_sequence_length(text, begin, bad);
        // Malformed bytes end the trimming just as visible text does.
        if (len == 0 || !is_white_space(decode_at(text, begin, len))) {
            break;
        }
        begin += len;
    }
    return trim_end(text.substr(begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte characters are all 0x80 or above, so they pass unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts only where the next scalar starts, so the last one kept stays whole: for "aéb"
            // and a count of 2 the cut falls at byte 3, after both bytes of "é".
            if (seen == count) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

// Empty text gives no parts, and a final separator adds no empty one, while inner empty parts
// stay: "a,,b," gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace orv::base
