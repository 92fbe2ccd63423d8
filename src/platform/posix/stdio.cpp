/*
 * Works out, before a child starts, which descriptor goes on each of its standard streams.
 * plan_stdio passes input, output and error in turn to plan_stream, which records its choice in
 * one shared StdioPlan. A pipe is split between child_ends and the parent's member, while the null
 * device is kept once for the whole plan. The first failure ends the planning and is returned
 * instead of a partial plan.
 */
#include <orv/platform/posix/stdio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace orv::platform::posix {

namespace {

std::unexpected<base::IoError> last_error() {
    return std::unexpected(base::last_os_error());
}

struct PipeEnds {
    OwnedFd read;
    OwnedFd write;
};

// Close-on-exec from the start: a child started at the same moment by another thread must not
// inherit our ends, or it would keep the pipe open and our reader would never see its end.
std::expected<PipeEnds, base::IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return last_error();
    }
    OwnedFd read_end(fds[0]);
    OwnedFd write_end(fds[1]);
    auto read_moved = above_stdio(std::move(read_end));
    if (!read_moved) {
        return std::unexpected(read_moved.error());
    }
    auto write_moved = above_stdio(std::move(write_end));
    if (!write_moved) {
        return std::unexpected(write_moved.error());
    }
    return PipeEnds{std::move(*read_moved), std::move(*write_moved)};
}

// Sets up one standard stream; `child_reads` tells which end of a pipe the child gets.
std::expected<void, base::IoError> plan_stream(StdioPlan& plan, int target, Stdio kind,
                                               bool child_reads, OwnedFd& parent_end) {
    if (kind == Stdio::Inherit) {
        return {};
    }
    if (kind == Stdio::Null) {
        // Opened by the first stream that needs it and then shared: with input and error both
        // Null, child_fds[0] and child_fds[2] hold the same number.
        if (!plan.null_device.is_open()) {
            auto null_device = open_null_device();
            if (!null_device) {
                return std::unexpected(null_device.error());
            }
            plan.null_device = std::move(*null_device);
        }
        plan.child_fds[target] = plan.null_device.get();
        return {};
    }
    auto pipe = make_pipe();
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    plan.child_ends[target] = std::move(child_reads ? pipe->read : pipe->write);
    parent_end = std::move(child_reads ? pipe->write : pipe->read);
    // Only a borrowed number: child_ends keeps the ownership, so the entry is valid just as long
    // as that end stays open.
    plan.child_fds[target] = plan.child_ends[target].get();
    return {};
}

}  // namespace

std::expected<OwnedFd, base::IoError> above_stdio(OwnedFd fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    // Takes the lowest free number from 3 up, where a plain dup could land on 0, 1 or 2 again:
    // with 3 and 4 in use, 1 becomes 5. The flag is set in the same call because a duplicate does
    // not inherit close-on-exec.
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return last_error();
    }
    return OwnedFd(moved);
}

std::expected<OwnedFd, base::IoError> open_null_device() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    return above_stdio(OwnedFd(fd));
}

std::expected<StdioPlan, base::IoError> plan_stdio(const LaunchSpec& launch) {
    StdioPlan plan;
    if (auto r = plan_stream(plan, STDIN_FILENO, launch.input, true, plan.input); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, STDOUT_FILENO, launch.output, false, plan.output); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, STDERR_FILENO, launch.error, false, plan.error); !r) {
        return std::unexpected(r.error());
    }
    return plan;
}

}  // namespace orv::platform::posix
