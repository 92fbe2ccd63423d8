#include "platform/windows/win.hpp"

#include "base/utf8.hpp"

// The conversions are written out rather than left to MultiByteToWideChar and WideCharToMultiByte:
// what those do with an unpaired surrogate or an invalid byte has differed between Windows
// versions (and Wine), and the library's rules (U+FFFD for invalid input, "not valid Unicode" for
// an unpaired surrogate) must not depend on the version.
namespace orv::platform::windows {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::wstring& out, char32_t scalar) {
    if (scalar < 0x10000) {
        out.push_back(static_cast<wchar_t>(scalar));
        return;
    }
    scalar -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (scalar >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (scalar & 0x3FF)));
}

void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Decodes valid UTF-8 (the lossy decoder of base has made it so) one scalar at a time.
char32_t next_scalar(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        at += 1;
        return lead;
    }
    if (lead < 0xE0) {
        const char32_t scalar = ((lead & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
        at += 2;
        return scalar;
    }
    if (lead < 0xF0) {
        const char32_t scalar =
            ((lead & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
        at += 3;
        return scalar;
    }
    const char32_t scalar = ((lead & 0x07u) << 18) | ((byte(at + 1) & 0x3Fu) << 12) |
                            ((byte(at + 2) & 0x3Fu) << 6) | (byte(at + 3) & 0x3Fu);
    at += 4;
    return scalar;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, and `valid` learns that there was one.
std::string to_utf8(std::wstring_view utf16, bool& valid) {
    std::string out;
    out.reserve(utf16.size());
    valid = true;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(utf16[i]);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < utf16.size()) {
            const char32_t low = static_cast<char16_t>(utf16[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit < 0xE000) {
            valid = false;
            append_utf8(out, kReplacement);
            continue;
        }
        append_utf8(out, unit);
    }
    return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    const std::string valid = base::decode_utf8_lossy(utf8);
    std::wstring out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        append_utf16(out, next_scalar(valid, at));
    }
    return out;
}

std::optional<std::string> narrow(std::wstring_view utf16) {
    bool valid = true;
    std::string out = to_utf8(utf16, valid);
    if (!valid) {
        return std::nullopt;
    }
    return out;
}

std::string narrow_lossy(std::wstring_view utf16) {
    bool valid = true;
    return to_utf8(utf16, valid);
}

}  // namespace orv::platform::windows
