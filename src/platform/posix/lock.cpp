#include <orv/platform/lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <orv/platform/lock_wait.hpp>
#include <orv/platform/posix/fd.hpp>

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
    constexpr int kFlags = O_CREAT | O_CLOEXEC | O_NOCTTY;
    posix::OwnedFd fd(::open(path.c_str(), O_RDWR | kFlags, 0666));
    if (!fd.is_open() && errno == EACCES) {
        // A flock needs no more than reading (where it is not emulated by a byte-range lock, as
        // on NFS), so a lock file another user of the home made (root once, say) can still be
        // taken as long as it can be read.
        fd = posix::OwnedFd(::open(path.c_str(), O_RDONLY | kFlags, 0666));
    }
    if (!fd.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    // Whoever made the file (under whatever umask) lets every user read it: its content is
    // nothing, and reading it is all another writer of the home needs.
    struct stat made {};
    if (::fstat(fd.get(), &made) == 0 && made.st_uid == ::geteuid() &&
        (made.st_mode & 0444) != 0444) {
        (void)::fchmod(fd.get(), (made.st_mode & 07777) | 0444);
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
