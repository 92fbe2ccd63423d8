#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <orv/base/expected.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/resolve_links.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform {
namespace fs = std::filesystem;
using windows::extended_path;
using windows::last_win32_error;
using windows::OwnedHandle;

namespace {

std::unexpected<base::IoError> errc_error(std::errc code) {
    return std::unexpected(base::io_error_from(std::make_error_code(code)));
}

// Deleting and renaming stay possible while we hold a file open, as on Linux: a reader must not
// keep a writer's replace from succeeding.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::expected<void, base::IoError> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_win32_error());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

// Reads to the end of the file; more than `max_bytes` (when given) fails with file_too_large.
std::expected<std::string, base::IoError> read_to_end(HANDLE file,
                                                      std::optional<std::size_t> max_bytes) {
    std::string content;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_win32_error());
        }
        if (got == 0) {
            return content;
        }
        // A file may grow after it was measured.
        if (max_bytes && content.size() + got > *max_bytes) {
            return errc_error(std::errc::file_too_large);
        }
        content.append(buffer, got);
    }
}

struct Sibling {
    fs::path path;
    OwnedHandle file;
};

// A new file beside `target`, under a name no other writer uses (see the Linux backend).
std::expected<Sibling, base::IoError> create_exclusive_sibling(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = temporary_sibling(target, counter.fetch_add(1) ^ salt);
        // DELETE access: the file is renamed through this handle.
        OwnedHandle file(::CreateFileW(extended_path(candidate).c_str(), GENERIC_WRITE | DELETE,
                                       kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
        if (file.is_open()) {
            return Sibling{std::move(candidate), std::move(file)};
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return std::unexpected(windows::win32_error(error));
        }
    }
    return errc_error(std::errc::file_exists);
}

// Renames the open file over `target` with POSIX semantics: the name is replaced at once even
// while a reader holds the old file open (with delete sharing). Windows 10 1607 and later; false
// where the system does not offer it (older Windows, Wine), with the error left for the caller.
bool rename_over_open_target(HANDLE file, const fs::path& target) {
    // FileRenameInfoEx and its flags, by value: the SDK headers name them only for newer targets.
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD kReplaceIfExists = 0x1;
    constexpr DWORD kPosixSemantics = 0x2;
    const std::wstring name = extended_path(target);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const DWORD flags = kReplaceIfExists | kPosixSemantics;
    std::memcpy(info, &flags,
                sizeof flags);  // the Flags member shares its place with ReplaceIfExists
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    return ::SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                        static_cast<DWORD>(buffer.size())) != 0;
}

// The classic rename, which fails while anyone holds the target open (a reader loading the same
// settings at that moment). Such a hold is short, so the rename is tried again, every
// millisecond (a reader that keeps coming back leaves only short gaps), for a while; a target that
// is no plain file (a directory, a read-only file) fails at once.
bool move_over_target(const fs::path& from, const fs::path& target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::wstring source = extended_path(from);
    const std::wstring destination = extended_path(target);
    for (;;) {
        if (::MoveFileExW(source.c_str(), destination.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(destination.c_str());
        const bool held_file =
            (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
            attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
        if (!held_file || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(error);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// FILETIME counts 100 ns steps since 1601-01-01; the Unix epoch is 11644473600 s later.
std::int64_t unix_nanoseconds(std::uint64_t ticks_since_1601) {
    return (static_cast<std::int64_t>(ticks_since_1601) - 116444736000000000LL) * 100;
}

// The last step of a write-then-rename: `file` (the temporary, open with write and delete access)
// is flushed and renamed over `target`, with POSIX semantics where the system has them, else by
// the classic rename, tried again while the target is held. `file` is closed on the way.
std::expected<void, base::IoError> flush_and_rename(OwnedHandle& file, const fs::path& temporary,
                                                    const fs::path& target) {
    if (!::FlushFileBuffers(file.get())) {
        return std::unexpected(last_win32_error());
    }
    if (rename_over_open_target(file.get(), target)) {
        // The rename lives in the directory's metadata; flushing the file commits it too, which
        // is what the directory flush does on Linux.
        ::FlushFileBuffers(file.get());
        file.reset();
        return {};
    }
    if (!::CloseHandle(file.take())) {
        return std::unexpected(last_win32_error());
    }
    // Write-through: the call returns once the rename itself is on disk.
    if (!move_over_target(temporary, target)) {
        return std::unexpected(last_win32_error());
    }
    return {};
}

std::chrono::system_clock::time_point from_file_time(const FILETIME& time) {
    // FILETIME counts 100 ns steps since 1601-01-01; the Unix epoch is 11644473600 s later.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const auto since_1601 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
        static_cast<std::int64_t>(ticks));
    const auto since_epoch = since_1601 - std::chrono::seconds(11644473600LL);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::optional<std::string> path_to_utf8(const fs::path& path) {
    return windows::narrow(path.native());
}

std::string path_to_utf8_lossy(const fs::path& path) {
    return windows::narrow_lossy(path.native());
}

// std::filesystem would read a narrow string in the ANSI code page, not as UTF-8.
fs::path path_from_utf8(std::string_view text) {
    return fs::path(windows::widen(text));
}

std::string path_to_os_text(const fs::path& path) {
    return windows::narrow_lossy(path.native());
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
    std::error_code walk_error;
    for (auto it = fs::recursive_directory_iterator(path, walk_error);
         !walk_error && it != fs::recursive_directory_iterator(); it.increment(walk_error)) {
        const std::wstring entry = extended_path(it->path());
        const DWORD attributes = ::GetFileAttributesW(entry.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            ::SetFileAttributesW(entry.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
    }
    return fs::remove_all(path, ec);
}

std::string null_device_path() {
    return "NUL";
}

std::expected<std::string, base::IoError> read_file(const fs::path& path) {
    OwnedHandle file(::CreateFileW(extended_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    return read_to_end(file.get(), std::nullopt);
}

std::expected<std::string, base::IoError> read_regular_file(const fs::path& path,
                                                            std::size_t max_bytes) {
    // Backup semantics let a directory open too, so that it is told apart below (as "not a
    // regular file") instead of failing as "access denied".
    OwnedHandle file(::CreateFileW(extended_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    // A device (NUL, CON) or a pipe is not a disk file; a directory is a disk file with the
    // directory attribute.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return errc_error(std::errc::invalid_argument);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return std::unexpected(last_win32_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return errc_error(std::errc::invalid_argument);
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        return errc_error(std::errc::file_too_large);
    }
    return read_to_end(file.get(), max_bytes);
}

std::expected<void, base::IoError> write_file(const fs::path& path, std::string_view bytes) {
    OwnedHandle file(::CreateFileW(extended_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    auto written = write_all(file.get(), bytes);
    if (!written) {
        return written;
    }
    if (!::CloseHandle(file.take())) {
        return std::unexpected(last_win32_error());
    }
    return {};
}

std::expected<std::chrono::system_clock::time_point, base::IoError> modification_time(
    const fs::path& path) {
    // Opening follows links, as stat does; backup semantics let a directory open.
    OwnedHandle file(::CreateFileW(extended_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    FILETIME written{};
    if (!::GetFileTime(file.get(), nullptr, nullptr, &written)) {
        return std::unexpected(last_win32_error());
    }
    return from_file_time(written);
}

std::optional<FileVersion> file_version(const fs::path& path) {
    // Opening follows links, as stat does; backup semantics let a directory open.
    OwnedHandle file(::CreateFileW(extended_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        return std::nullopt;
    }
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return FileVersion{
        info.dwVolumeSerialNumber,
        join(info.nFileIndexHigh, info.nFileIndexLow),
        join(info.nFileSizeHigh, info.nFileSizeLow),
        unix_nanoseconds(
            join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
        unix_nanoseconds(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart)),
    };
}

// The access rules of a new file on Windows come from its directory, so FileAccess changes
// nothing here.
std::expected<void, base::IoError> replace_file_durably(const fs::path& target,
                                                        std::string_view bytes, FileAccess) {
    auto resolved = detail::resolve_links(target);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const fs::path final_path = *resolved;
    remove_leftover_temporaries(final_path);
    auto created = create_exclusive_sibling(final_path);
    if (!created) {
        return std::unexpected(created.error());
    }
    const fs::path temporary = std::move(created->path);
    OwnedHandle file = std::move(created->file);

    auto written = write_all(file.get(), bytes);
    if (written) {
        written = flush_and_rename(file, temporary, final_path);
    }
    if (!written) {
        file.reset();
        ::DeleteFileW(extended_path(temporary).c_str());
    }
    return written;
}

std::expected<void, base::IoError> rename_over(const fs::path& temporary, const fs::path& target) {
    // Delete access: the file is renamed through this handle.
    OwnedHandle file(::CreateFileW(extended_path(temporary).c_str(), GENERIC_WRITE | DELETE,
                                   kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    return flush_and_rename(file, temporary, target);
}

std::expected<void, base::IoError> rename_patiently(const fs::path& from, const fs::path& to,
                                                    std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const std::wstring source = extended_path(from);
    const std::wstring destination = extended_path(to);
    for (;;) {
        if (::MoveFileExW(source.c_str(), destination.c_str(), 0)) {
            return {};
        }
        const base::IoError error = last_win32_error();
        if (!held_elsewhere(error) || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(error);
        }
        // A holder lets go when a person closes a file or leaves a directory: no need to hurry.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool held_elsewhere(const base::IoError& error) {
    if (error.code.category() != std::system_category()) {
        return false;
    }
    const auto code = static_cast<DWORD>(error.code.value());
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

std::optional<std::string> stored_name(const fs::path& path) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(extended_path(path).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    ::FindClose(search);
    return windows::narrow_lossy(found.cFileName);
}

std::string path_key(const fs::path& path) {
    std::string key = path_to_os_text(path);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

// A file some process has open cannot be opened with no sharing at all.
bool file_held_open(const fs::path& path) {
    HANDLE handle = ::CreateFileW(extended_path(path).c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = ::GetLastError();
    OwnedHandle file(handle);
    return !file.is_open() && error == ERROR_SHARING_VIOLATION;
}

bool can_write(const fs::path& path) {
    return ::_waccess(extended_path(path).c_str(), 2) == 0;
}

}  // namespace orv::platform
