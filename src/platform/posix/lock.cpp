#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <optional>

#include "platform/lock_wait.hpp"
#include "platform/posix/fd.hpp"

namespace orv::platform {

// flock, not fcntl: an fcntl lock belongs to the whole process (a second thread would get it at
// once, and closing any descriptor of the file drops it), while a flock lock belongs to the open
// file description, so each lock_file call excludes every other one.
struct FileLock::Native {
    posix::OwnedFd fd;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;  // closing the descriptor releases the lock

std::expected<FileLock, base::IoError> lock_file(const std::filesystem::path& path,
                                                 std::chrono::milliseconds patience) {
    posix::OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    return detail::wait_for_lock<FileLock>(patience, [&fd]() -> detail::LockAttempt<FileLock> {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return FileLock(std::make_unique<FileLock::Native>(FileLock::Native{std::move(fd)}));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(base::last_os_error());
        }
        return std::nullopt;
    });
}

}  // namespace orv::platform
