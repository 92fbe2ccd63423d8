#include <orv/platform/windows/win.hpp>

#include <vector>

#include <orv/base/utf8.hpp>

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

namespace {

// CreateDirectoryW's limit, the lowest of the old ones (MAX_PATH less room for an 8.3 name).
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

}  // namespace

std::wstring extended_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.size() < kShortPathLimit) {
        return text;
    }
    std::wstring prefix;
    std::size_t fixed = 0;  // leading steps ".." cannot remove: a share's server and name
    std::wstring_view rest = text;
    if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == L':' && is_separator(text[2])) {
        prefix = L"\\\\?\\" + text.substr(0, 2);
        rest.remove_prefix(2);
    } else if (text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) &&
               text[2] != L'?' && text[2] != L'.') {
        prefix = L"\\\\?\\UNC";
        rest.remove_prefix(2);
        fixed = 2;
    } else {
        return text;  // relative, drive-relative, or a device or verbatim form already
    }
    std::vector<std::wstring_view> steps;
    while (!rest.empty()) {
        while (!rest.empty() && is_separator(rest.front())) {
            rest.remove_prefix(1);
        }
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) {
            ++end;
        }
        const std::wstring_view step = rest.substr(0, end);
        rest.remove_prefix(end);
        if (step.empty() || step == L".") {
            continue;
        }
        if (step == L"..") {
            if (steps.size() > fixed) {
                steps.pop_back();
            }
            continue;
        }
        steps.push_back(step);
    }
    if (steps.size() < fixed) {
        return text;  // "\\server" without a share names no directory
    }
    std::wstring out = prefix;
    for (const std::wstring_view step : steps) {
        out += L'\\';
        out += step;
    }
    if (steps.empty()) {
        out += L'\\';
    }
    return out;
}

}  // namespace orv::platform::windows
