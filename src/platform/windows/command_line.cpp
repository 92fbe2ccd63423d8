#include <orv/platform/windows/command_line.hpp>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include <orv/platform/backend.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform {

namespace detail {

// As Windows compares the names of variables: without regard to ASCII case.
bool same_variable_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace detail

namespace windows {

namespace {

// One argument as CommandLineToArgvW (and the C runtime) will split it back out: quoted when it
// is empty or holds white space or a quote; inside quotes, a run of backslashes is doubled when a
// quote (the closing one included) follows it, and each quote is escaped.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The name of a NAME=VALUE entry; the drive entries ("=C:=C:\x") start with '='.
std::wstring_view entry_name(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

}  // namespace

// The program's own name follows simpler rules (no escapes: a quote only starts or ends a quoted
// part), and a path cannot hold a quote.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        line += L' ';
        append_argument(line, widen(arg));
    }
    return line;
}

std::wstring environment_block(const std::vector<std::string>& removed,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
    for (const auto& [name, value] : extra) {
        std::wstring wide_name = widen(name);
        std::erase_if(wide_extra, [&](const auto& set) {
            return same_name_ignoring_case(set.first, wide_name);
        });
        wide_extra.emplace_back(std::move(wide_name), widen(value));
    }
    std::vector<std::wstring> entries;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const std::wstring_view name = entry_name(text);
            const bool overridden = std::any_of(wide_extra.begin(), wide_extra.end(),
                                                [&](const auto& set) {
                                                    return same_name_ignoring_case(set.first, name);
                                                }) ||
                                    is_removed_name(narrow_lossy(name), removed);
            if (!overridden) {
                entries.emplace_back(text);
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : wide_extra) {
        entries.push_back(name + L"=" + value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::wstring_view left = entry_name(a);
        const std::wstring_view right = entry_name(b);
        return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                      static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) {
        block += L'\0';
    }
    return block;
}

}  // namespace windows

}  // namespace orv::platform
