#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <orv/platform/exchange.hpp>
#include <orv/platform/windows/child.hpp>
#include <orv/platform/windows/stdio.hpp>

// The Windows half of the exchange with a child (exchange.hpp has the loop): overlapped reads and
// writes on our pipe ends, waited for together with the child's exit.
namespace orv::platform::windows {

namespace {

std::unexpected<base::IoError> failed() {
    return std::unexpected(last_win32_error());
}

// One of our pipe ends with its overlapped operation. At most one operation is in flight; the
// buffer and the OVERLAPPED stay put until it has completed or been cancelled.
struct Channel {
    OwnedHandle& pipe;
    std::string* sink = nullptr;  // where reads go; null for the input
    OwnedHandle event;
    OVERLAPPED overlapped{};
    bool pending = false;
    std::vector<char> buffer;

    explicit Channel(OwnedHandle& handle, std::string* to = nullptr) : pipe(handle), sink(to) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    bool open() const { return pipe.is_open(); }

    // Cancels what is in flight and waits for the cancellation before the pipe closes.
    void close() {
        if (pending) {
            ::CancelIoEx(pipe.get(), &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
            pending = false;
        }
        pipe.reset();
    }

    std::expected<void, base::IoError> prepare() {
        if (!event.is_open()) {
            event = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!event.is_open()) {
                return failed();
            }
        }
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        return {};
    }
};

bool pipe_ended(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

// Starts a read; a pipe whose writers are all gone is closed instead.
std::expected<void, base::IoError> start_read(Channel& channel) {
    if (auto prepared = channel.prepare(); !prepared) {
        return prepared;
    }
    channel.buffer.resize(kPipeBuffer);
    // Even when the read completes at once, its result is collected through the event below.
    if (!::ReadFile(channel.pipe.get(), channel.buffer.data(), kPipeBuffer, nullptr,
                    &channel.overlapped)) {
        const DWORD error = ::GetLastError();
        if (pipe_ended(error)) {
            channel.close();
            return {};
        }
        if (error != ERROR_IO_PENDING) {
            return std::unexpected(windows::win32_error(error));
        }
    }
    channel.pending = true;
    return {};
}

std::expected<void, base::IoError> finish_read(Channel& channel) {
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult(channel.pipe.get(), &channel.overlapped, &got, FALSE);
    channel.pending = false;
    if (!ok) {
        const DWORD error = ::GetLastError();
        if (pipe_ended(error)) {
            channel.close();
            return {};
        }
        return std::unexpected(windows::win32_error(error));
    }
    channel.sink->append(channel.buffer.data(), got);
    return {};
}

// Starts writing what is left of the input. The reader going away ends the input like its end:
// the child has made its choice, and the rest is dropped.
std::expected<void, base::IoError> start_write(Channel& channel, std::string_view input) {
    if (input.empty()) {
        channel.close();
        return {};
    }
    if (auto prepared = channel.prepare(); !prepared) {
        return prepared;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1u << 20));
    if (!::WriteFile(channel.pipe.get(), input.data(), chunk, nullptr, &channel.overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            channel.close();
            return {};
        }
    }
    channel.pending = true;
    return {};
}

void finish_write(Channel& channel, std::string_view& input) {
    DWORD written = 0;
    const BOOL ok = ::GetOverlappedResult(channel.pipe.get(), &channel.overlapped, &written, FALSE);
    channel.pending = false;
    if (!ok) {
        channel.close();
        return;
    }
    input.remove_prefix(written);
}

// The child's pipes and its exit, as exchange_until_grace asks for them.
class Streams {
  public:
    Streams(Child::Native& native, std::string_view input, Finished& finished)
        : native_(native),
          input_(input),
          in_(native.input),
          out_(native.output, &finished.out),
          err_(native.error, &finished.err) {}

    bool all_closed() const { return !in_.open() && !out_.open() && !err_.open(); }
    void close_input() { in_.close(); }
    // The reads in flight are cancelled before the pipes close.
    void close_outputs() {
        out_.close();
        err_.close();
    }

    std::expected<detail::Seen, base::IoError> wait_and_transfer(
        std::optional<SteadyClock::time_point> until) {
        if (in_.open() && !in_.pending) {
            if (auto started = start_write(in_, input_); !started) {
                return std::unexpected(started.error());
            }
        }
        for (Channel* reader : {&out_, &err_}) {
            if (reader->open() && !reader->pending) {
                if (auto started = start_read(*reader); !started) {
                    return std::unexpected(started.error());
                }
            }
        }
        if (all_closed()) {
            return detail::Seen::Progress;
        }
        std::array<HANDLE, 4> handles{};
        std::array<Channel*, 4> owners{};
        DWORD count = 0;
        for (Channel* channel : {&in_, &out_, &err_}) {
            if (channel->pending) {
                owners[count] = channel;
                handles[count++] = channel->event.get();
            }
        }
        if (!child_gone_) {
            owners[count] = nullptr;
            handles[count++] = native_.process.get();
        }
        const DWORD woke =
            ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_timeout(until));
        if (woke == WAIT_FAILED) {
            return failed();
        }
        const DWORD index = woke - WAIT_OBJECT_0;
        if (woke == WAIT_TIMEOUT || index >= count) {
            return detail::Seen::Progress;
        }
        bool exited = false;
        Channel* channel = owners[index];
        if (channel == nullptr) {
            exited = true;
        } else if (channel == &in_) {
            finish_write(in_, input_);
        } else if (auto read = finish_read(*channel); !read) {
            return std::unexpected(read.error());
        }
        // A child that exited while its descendants keep writing is seen here too, not only when
        // the wait happens to pick its handle.
        exited = exited ||
                 (!child_gone_ && ::WaitForSingleObject(native_.process.get(), 0) == WAIT_OBJECT_0);
        if (exited && !child_gone_) {
            child_gone_ = true;
            return detail::Seen::ChildExited;
        }
        return detail::Seen::Progress;
    }

  private:
    Child::Native& native_;
    std::string_view input_;
    Channel in_;
    Channel out_;
    Channel err_;
    bool child_gone_ = false;
};

}  // namespace

std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished) {
    Streams streams(native, input, finished);
    return detail::exchange_until_grace(streams);
}

}  // namespace orv::platform::windows
