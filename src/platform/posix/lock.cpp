#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>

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
    // flock cannot wait with a limit, so a lock held by someone else is asked for again after a
    // pause that grows from 1 ms to 25 ms: short waits stay short, long ones cost little.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return FileLock(std::make_unique<FileLock::Native>(FileLock::Native{std::move(fd)}));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(base::last_os_error());
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::unexpected(base::io_error_from(std::make_error_code(std::errc::timed_out)));
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

}  // namespace orv::platform
