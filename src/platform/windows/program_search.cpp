#include <orv/platform/windows/program_search.hpp>

#include <algorithm>
#include <compare>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <orv/platform/windows/win.hpp>

namespace orv::platform::windows {

namespace {

std::wstring env_wide(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

std::vector<std::wstring> split_list(std::wstring_view list) {
    std::vector<std::wstring> items;
    while (!list.empty()) {
        const std::size_t end = std::min(list.size(), list.find(L';'));
        std::wstring_view item = list.substr(0, end);
        list.remove_prefix(std::min(list.size(), end + 1));
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
            item = item.substr(1, item.size() - 2);
        }
        if (!item.empty()) {
            items.emplace_back(item);
        }
    }
    return items;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(windows::extended_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extension of the last name in `path` (".exe"), or nothing.
std::optional<std::wstring_view> extension_of(std::wstring_view path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring_view::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) {
        return std::nullopt;
    }
    return path.substr(dot);
}

// Only these are started. A batch file (.bat, .cmd: depot_tools' git.bat, a shim) runs through
// cmd.exe, which reads the whole command line again by its own rules, so "%", "&", "^" and line
// breaks in an argument (a commit message, a path) would be expanded, cut or run as commands; a
// script (.js, .vbs, .py) does not start at all.
bool is_startable(std::wstring_view extension) {
    return same_name_ignoring_case(extension, L".exe") ||
           same_name_ignoring_case(extension, L".com");
}

struct Search {
    std::optional<std::wstring> found;
    std::vector<std::wstring> skipped;  // files that fit the name but are not started
};

// `base` as the command interpreter would find it: as given when it has an extension, then with
// each extension of PATHEXT. A match that is not startable is noted and passed over.
bool look_for(const std::wstring& base, const std::vector<std::wstring>& extensions,
              Search& search) {
    const auto consider = [&](std::wstring candidate, std::wstring_view extension) {
        if (!is_file(candidate)) {
            return false;
        }
        if (is_startable(extension)) {
            search.found = std::move(candidate);
            return true;
        }
        search.skipped.push_back(std::move(candidate));
        return false;
    };
    if (const auto extension = extension_of(base); extension && consider(base, *extension)) {
        return true;
    }
    for (const std::wstring& extension : extensions) {
        if (consider(base + extension, extension)) {
            return true;
        }
    }
    return false;
}

// Nothing startable found is the same failure as on Linux (no such file), not a Win32 error: no
// Win32 call failed. The files passed over are named, or the person would see a git.bat first on
// PATH and not know why git "cannot be started".
std::unexpected<base::IoError> not_found(const std::wstring& name, const Search& search) {
    base::IoError error =
        base::io_error_from(std::make_error_code(std::errc::no_such_file_or_directory));
    if (!search.skipped.empty()) {
        std::string skipped;
        for (std::size_t i = 0; i < search.skipped.size() && i < 3; ++i) {
            skipped += (i == 0 ? "" : ", ") + windows::narrow_lossy(search.skipped[i]);
        }
        error.detail = "no program " + windows::narrow_lossy(name) +
                       " (.exe or .com) found; passed over " + skipped +
                       ": only .exe and .com programs are started (a batch file would run through "
                       "cmd.exe, which reads the arguments again, and a script does not start)";
    }
    return std::unexpected(std::move(error));
}

// Where a search of PATH found a program, per program name, PATH and PATHEXT: each search asks
// every directory before the match, and one on a network drive that does not answer would stall
// every git start (before its time limit runs) instead of the first.
struct SearchKey {
    std::wstring program;
    std::wstring path;
    std::wstring extensions;
    auto operator<=>(const SearchKey&) const = default;
};
std::mutex found_mutex;
std::map<SearchKey, std::wstring> found_programs;
constexpr std::size_t kFoundProgramsKept = 64;

std::optional<std::wstring> remembered_program(const SearchKey& key) {
    std::lock_guard lock(found_mutex);
    const auto at = found_programs.find(key);
    return at == found_programs.end() ? std::nullopt : std::optional<std::wstring>(at->second);
}

void remember_program(const SearchKey& key, const std::wstring& path) {
    std::lock_guard lock(found_mutex);
    if (found_programs.size() >= kFoundProgramsKept) {
        found_programs.clear();
    }
    found_programs[key] = path;
}

void forget_program(const SearchKey& key) {
    std::lock_guard lock(found_mutex);
    found_programs.erase(key);
}

SearchKey search_key(const std::string& program) {
    return SearchKey{widen(program), env_wide(L"PATH"), env_wide(L"PATHEXT")};
}

}  // namespace

std::expected<FoundProgram, base::IoError> find_program(const std::string& program) {
    const SearchKey key = search_key(program);
    const std::wstring& name = key.program;
    std::vector<std::wstring> extensions = split_list(key.extensions);
    if (extensions.empty()) {
        extensions = {L".COM", L".EXE", L".BAT", L".CMD"};
    }
    Search search;
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (look_for(name, extensions, search)) {
            return FoundProgram{std::move(*search.found)};
        }
        return not_found(name, search);
    }
    if (name.empty()) {
        return not_found(name, search);
    }
    if (auto remembered = remembered_program(key)) {
        return FoundProgram{std::move(*remembered), true};
    }
    for (std::wstring dir : split_list(key.path)) {
        if (dir.back() != L'\\' && dir.back() != L'/') {
            dir += L'\\';
        }
        if (look_for(dir + name, extensions, search)) {
            // A match in a relative directory depends on the current directory: not kept.
            if (std::filesystem::path(dir).is_absolute()) {
                remember_program(key, *search.found);
            }
            return FoundProgram{std::move(*search.found)};
        }
    }
    return not_found(name, search);
}

void forget_found_program(const std::string& program) {
    forget_program(search_key(program));
}

}  // namespace orv::platform::windows
