#pragma once

// File descriptors as the POSIX backend holds them: one owning type and one writer, shared by the
// process and file helpers. Internal to src/platform/posix/.

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>

#include <orv/base/io_error.hpp>

namespace orv::platform::posix {

// Closes `fd` when it is open and marks it closed.
inline void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Owns one descriptor; closes it at the end of its life unless it was taken or closed first.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.take()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        close_fd(fd_);
        fd_ = other.take();
        return *this;
    }
    ~OwnedFd() { close_fd(fd_); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Hands the descriptor over; this object owns nothing afterwards.
    int take() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the close's own failure (a delayed write error shows up here).
    std::expected<void, base::IoError> close() {
        const int fd = take();
        if (fd >= 0 && ::close(fd) != 0) {
            return std::unexpected(base::last_os_error());
        }
        return {};
    }

  private:
    int fd_ = -1;
};

// Writes all of `bytes` to a blocking descriptor, retrying after interruptions.
inline std::expected<void, base::IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(base::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace orv::platform::posix
