#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <orv/platform/exchange.hpp>
#include <orv/platform/posix/child.hpp>
#include <orv/platform/posix/fd.hpp>

// The POSIX half of the exchange with a child (exchange.hpp has the loop): one poll over the
// input, both outputs and the child's exit, with no sleeps and no timeouts but the grace's.
namespace orv::platform::posix {

namespace {

enum class ReadResult { Data, End, Failed };

ReadResult read_available(int& fd, std::string& sink) {
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(count));
            return ReadResult::Data;
        }
        if (count == 0) {
            close_fd(fd);
            return ReadResult::End;
        }
        if (errno != EINTR) {
            return ReadResult::Failed;
        }
    }
}

// Writes what the pipe takes now. The reader going away (EPIPE) ends the input like its end: the
// child has made its choice, and the rest is dropped.
void write_available(int& fd, std::string_view& pending) {
    while (!pending.empty()) {
        const ssize_t written = ::write(fd, pending.data(), pending.size());
        if (written >= 0) {
            pending.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return;
        }
        break;  // EPIPE or any other failure: the child sees its input end
    }
    close_fd(fd);
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

void consume_pending_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
}

// Writing to a child that is gone raises SIGPIPE, which by default ends the whole process. It is
// blocked on this thread only (the process's own handling is not ours to change), and one that
// our writes raised is consumed before the mask goes back; one that was pending before we started
// belongs to someone else and stays.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask_);
        was_pending_ = sigpipe_pending();
    }
    ~SigpipeBlock() {
        if (!was_pending_ && sigpipe_pending()) {
            consume_pending_sigpipe();
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t previous_mask_{};
    bool was_pending_ = false;
};

// A descriptor that becomes readable when the child exits, so that the loop learns of the exit
// while a descendant still holds the output pipes. Without one (an old kernel), the loop waits
// for the pipes alone.
// (Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C linkage it needs in C++.)
OwnedFd exit_notifier(pid_t pid) {
    return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The child's pipes and its exit, as exchange_until_grace asks for them.
class Streams {
  public:
    Streams(Child::Native& native, std::string_view input, Finished& finished)
        : native_(native), input_(input), finished_(finished), exit_fd_(exit_notifier(native.pid)) {
        if (native_.input_fd < 0) {
            return;
        }
        if (input_.empty()) {
            close_fd(native_.input_fd);
            return;
        }
        sigpipe_block_.emplace();
        ::fcntl(native_.input_fd, F_SETFL, ::fcntl(native_.input_fd, F_GETFL) | O_NONBLOCK);
    }

    bool all_closed() const {
        return native_.input_fd < 0 && native_.output_fd < 0 && native_.error_fd < 0;
    }
    void close_input() { close_fd(native_.input_fd); }
    void close_outputs() {
        close_fd(native_.output_fd);
        close_fd(native_.error_fd);
    }

    std::expected<detail::Seen, base::IoError> wait_and_transfer(
        std::optional<detail::SteadyClock::time_point> until) {
        std::array<pollfd, 4> watched{};
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0) {
                watched[count++] = pollfd{fd, events, 0};
            }
        };
        watch(native_.input_fd, POLLOUT);
        watch(native_.output_fd, POLLIN);
        watch(native_.error_fd, POLLIN);
        watch(exit_fd_.get(), POLLIN);
        const auto left = detail::time_left(until);
        if (::poll(watched.data(), count, left ? static_cast<int>(left->count()) : -1) < 0) {
            if (errno == EINTR) {
                return detail::Seen::Progress;
            }
            return std::unexpected(base::last_os_error());
        }
        detail::Seen seen = detail::Seen::Progress;
        for (nfds_t i = 0; i < count; ++i) {
            const pollfd& entry = watched[i];
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == native_.input_fd) {
                write_available(native_.input_fd, input_);
            } else if (entry.fd == native_.output_fd) {
                if (read_available(native_.output_fd, finished_.out) == ReadResult::Failed) {
                    return std::unexpected(base::last_os_error());
                }
            } else if (entry.fd == native_.error_fd) {
                if (read_available(native_.error_fd, finished_.err) == ReadResult::Failed) {
                    return std::unexpected(base::last_os_error());
                }
            } else if (entry.fd == exit_fd_.get()) {
                exit_fd_ = OwnedFd();
                seen = detail::Seen::ChildExited;
            }
        }
        return seen;
    }

  private:
    Child::Native& native_;
    std::string_view input_;
    Finished& finished_;
    OwnedFd exit_fd_;
    std::optional<SigpipeBlock> sigpipe_block_;
};

}  // namespace

std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished) {
    Streams streams(native, input, finished);
    return detail::exchange_until_grace(streams);
}

}  // namespace orv::platform::posix
