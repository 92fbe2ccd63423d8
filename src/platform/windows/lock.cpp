#include <orv/platform/lock.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <orv/platform/lock_wait.hpp>
#include <orv/platform/windows/win.hpp>

// LockFileEx locks a byte range for the whole process on some systems and per handle on others
// (Wine keeps them per process, as fcntl does), so the locks of this process are also entered in
// a registry of its own: a second taker in this process waits there, whichever way the system
// counts.
namespace orv::platform {

using windows::last_win32_error;
using windows::OwnedHandle;

namespace {

// A file's identity, whatever path (case, short name, link) it was opened by.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator<(const FileIdentity& other) const {
        return std::tie(volume, index_high, index_low) <
               std::tie(other.volume, other.index_high, other.index_low);
    }
};

std::mutex registry_mutex;
std::set<FileIdentity> held_in_process;

bool claim(const FileIdentity& file) {
    std::lock_guard lock(registry_mutex);
    return held_in_process.insert(file).second;
}

void release(const FileIdentity& file) {
    std::lock_guard lock(registry_mutex);
    held_in_process.erase(file);
}

// The lock covers the first byte: the file holds no data, and any fixed byte would do.
bool try_lock(HANDLE file) {
    OVERLAPPED at{};
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
           0;
}

void unlock(HANDLE file) {
    OVERLAPPED at{};
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

struct FileLock::Native {
    OwnedHandle file;
    FileIdentity identity;

    Native(OwnedHandle held, FileIdentity id) : file(std::move(held)), identity(id) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() {
        unlock(file.get());
        file.reset();
        release(identity);
    }
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

std::expected<FileLock, base::IoError> lock_file(const std::filesystem::path& path,
                                                 std::chrono::milliseconds patience) {
    OwnedHandle file(::CreateFileW(windows::extended_path(path).c_str(),
                                   GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
        return std::unexpected(last_win32_error());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return std::unexpected(last_win32_error());
    }
    const FileIdentity identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return detail::wait_for_lock<FileLock>(
        patience, [&file, &identity]() -> detail::LockAttempt<FileLock> {
            if (!claim(identity)) {
                return std::nullopt;  // another thread of this process holds it
            }
            if (try_lock(file.get())) {
                return FileLock(std::make_unique<FileLock::Native>(std::move(file), identity));
            }
            const DWORD error = ::GetLastError();
            release(identity);
            if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
                return std::unexpected(windows::win32_error(error));
            }
            return std::nullopt;
        });
}

}  // namespace orv::platform
