#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace orv::platform {

struct Child::Native {
    pid_t pid = -1;
    int input_fd = -1;  // our ends of the child's pipes; -1 when not a pipe or already closed
    int output_fd = -1;
    int error_fd = -1;
    bool exited = false;  // seen exiting by wait_for_exit; still unreaped
    bool reaped = false;

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();
};

namespace {

std::unexpected<base::IoError> os_error(int code) {
    return std::unexpected(base::io_error_from(std::error_code(code, std::generic_category())));
}

std::unexpected<base::IoError> last_error() {
    return std::unexpected(base::last_os_error());
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A descriptor owned by the parent while a child is being set up.
struct OwnedFd {
    int fd = -1;

    OwnedFd() = default;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd(other.take()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        close_fd(fd);
        fd = other.take();
        return *this;
    }
    ~OwnedFd() { close_fd(fd); }

    int take() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

// The file actions place descriptors on 0, 1 and 2 one after the other. A descriptor of ours that
// already sits on one of those numbers (possible when the parent runs with a standard stream
// closed) would be overwritten before its own turn, so it is moved out of the way first.
std::expected<OwnedFd, base::IoError> above_stdio(OwnedFd fd) {
    if (fd.fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return last_error();
    }
    return OwnedFd(moved);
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

std::expected<OwnedFd, base::IoError> open_null_device() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    return above_stdio(OwnedFd(fd));
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { ::posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
};

// The descriptors the child gets on 0, 1 and 2 (-1: left as inherited), and the parent's ends.
struct StdioPlan {
    std::array<int, 3> child_fds = {-1, -1, -1};
    std::array<OwnedFd, 3> child_ends;  // closed in the parent once the child has started
    OwnedFd null_device;
    OwnedFd input;  // the parent's ends
    OwnedFd output;
    OwnedFd error;
};

// Sets up one standard stream; `child_reads` tells which end of a pipe the child gets.
std::expected<void, base::IoError> plan_stream(StdioPlan& plan, int target, Stdio kind,
                                               bool child_reads, OwnedFd& parent_end) {
    if (kind == Stdio::Inherit) {
        return {};
    }
    if (kind == Stdio::Null) {
        if (plan.null_device.fd < 0) {
            auto null_device = open_null_device();
            if (!null_device) {
                return std::unexpected(null_device.error());
            }
            plan.null_device = std::move(*null_device);
        }
        plan.child_fds[target] = plan.null_device.fd;
        return {};
    }
    auto pipe = make_pipe();
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    plan.child_ends[target] = std::move(child_reads ? pipe->read : pipe->write);
    parent_end = std::move(child_reads ? pipe->write : pipe->read);
    plan.child_fds[target] = plan.child_ends[target].fd;
    return {};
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

// Only the three standard streams reach the child: whatever else this process holds open without
// close-on-exec (a library's descriptor, a test's file) stays here.
std::expected<void, base::IoError> add_file_actions(FileActions& actions, const StdioPlan& plan) {
    for (int target = 0; target < 3; ++target) {
        const int source = plan.child_fds[target];
        if (source < 0) {
            continue;
        }
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions.actions, source, target);
            rc != 0) {
            return os_error(rc);
        }
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
        rc != 0) {
        return os_error(rc);
    }
    return {};
}

// A session of its own detaches the child from our terminal, so nothing it starts can stop to
// prompt there, and makes it the leader of a process group that can be ended as a whole. The
// signal mask and SIGPIPE are reset because both survive exec: a child that inherited an ignored
// SIGPIPE would spin on EPIPE instead of ending when its reader goes away.
std::expected<void, base::IoError> set_attributes(SpawnAttributes& attributes) {
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = ::posix_spawnattr_setflags(&attributes.attributes, flags); rc != 0) {
        return os_error(rc);
    }
    if (int rc = ::posix_spawnattr_setsigmask(&attributes.attributes, &no_signals); rc != 0) {
        return os_error(rc);
    }
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
        rc != 0) {
        return os_error(rc);
    }
    return {};
}

// NAME=VALUE entries of our environment with `extra` laid over it; the last setting of a name
// in `extra` wins.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    const auto overridden = [&](std::string_view name) {
        for (const auto& [extra_name, value] : extra) {
            if (extra_name == name) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!overridden(text.substr(0, text.find('=')))) {
            entries.emplace_back(text);
        }
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        bool set_again_later = false;
        for (std::size_t later = i + 1; later < extra.size(); ++later) {
            set_again_later = set_again_later || extra[later].first == extra[i].first;
        }
        if (!set_again_later) {
            entries.push_back(extra[i].first + "=" + extra[i].second);
        }
    }
    return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void end_group(pid_t pid) {
    // Never 0 or negative: kill(0, ...) and kill(-1, ...) reach our own group or everything.
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
    }
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A child that was never seen exiting is ended first: waiting for one that may never exit on
// its own would hang, and the kill is still safe because the child is not yet reaped.
void release_native(Child::Native& native) {
    if (!native.reaped && native.pid > 0) {
        if (!native.exited) {
            end_group(native.pid);
        }
        reap(native.pid);
        native.reaped = true;
    }
    close_fd(native.input_fd);
    close_fd(native.output_fd);
    close_fd(native.error_fd);
}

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

// One loop over both pipes, so a child that fills one of them while we would be blocked reading
// the other cannot stall.
std::expected<void, base::IoError> drain_outputs(Child::Native& native, Finished& finished) {
    for (;;) {
        std::array<pollfd, 2> watched{};
        std::array<int*, 2> fds{};
        std::array<std::string*, 2> sinks{};
        nfds_t count = 0;
        if (native.output_fd >= 0) {
            watched[count] = pollfd{native.output_fd, POLLIN, 0};
            fds[count] = &native.output_fd;
            sinks[count] = &finished.out;
            ++count;
        }
        if (native.error_fd >= 0) {
            watched[count] = pollfd{native.error_fd, POLLIN, 0};
            fds[count] = &native.error_fd;
            sinks[count] = &finished.err;
            ++count;
        }
        if (count == 0) {
            return {};
        }
        if (::poll(watched.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents != 0 &&
                read_available(*fds[i], *sinks[i]) == ReadResult::Failed) {
                return last_error();
            }
        }
    }
}

std::expected<ExitStatus, base::IoError> wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return last_error();
        }
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus{info.si_status, false};
    }
    return ExitStatus{info.si_status, true};
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Writes as much as the reader takes; false when it went away (EPIPE) before the end.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno != EPIPE;
    }
    return true;
}

void consume_pending_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
}

}  // namespace

Child::Native::~Native() {
    release_native(*this);
}

Child::Child(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, base::IoError> start_process(const LaunchSpec& launch) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(launch.args.size() + 1);
    argv_texts.push_back(launch.program);
    argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = null_terminated(argv_texts);
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (!launch.extra_env.empty()) {
        env_texts = child_environment(launch.extra_env);
        envp = null_terminated(env_texts);
    }

    auto plan = plan_stdio(launch);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    FileActions actions;
    if (auto r = add_file_actions(actions, *plan); !r) {
        return std::unexpected(r.error());
    }
    SpawnAttributes attributes;
    if (auto r = set_attributes(attributes); !r) {
        return std::unexpected(r.error());
    }

    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, launch.program.c_str(), &actions.actions, &attributes.attributes,
                       argv.data(), envp.empty() ? environ : envp.data());
    if (rc != 0) {
        return os_error(rc);
    }
    auto native = std::make_unique<Child::Native>();
    native->pid = pid;
    native->input_fd = plan->input.take();
    native->output_fd = plan->output.take();
    native->error_fd = plan->error.take();
    return Child(std::move(native));
}

void feed_input_and_close(Child& child, std::string_view input) {
    Child::Native& native = child.native();
    if (native.input_fd < 0) {
        return;
    }
    // Blocked on this thread only: the process's own SIGPIPE handling is not ours to change.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask);
    const bool was_pending = sigpipe_pending();
    const bool reader_stayed = write_all(native.input_fd, input);
    close_fd(native.input_fd);
    // A SIGPIPE that was pending before we started belongs to someone else and stays.
    if (!reader_stayed && !was_pending) {
        consume_pending_sigpipe();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

std::expected<Finished, base::IoError> wait_for_exit(Child& child) {
    Child::Native& native = child.native();
    // Nobody can write the child's input any more while we wait here; leaving it open would let
    // a child that reads its input wait for us forever.
    close_fd(native.input_fd);
    Finished finished;
    if (auto drained = drain_outputs(native, finished); !drained) {
        return std::unexpected(drained.error());
    }
    auto status = wait_unreaped(native.pid);
    if (!status) {
        return std::unexpected(status.error());
    }
    native.exited = true;
    finished.status = *status;
    return finished;
}

KillTarget kill_target(const Child& child) {
    return KillTarget{child.native().pid};
}

// The child leads its own session, so its process group id is its process id; the group cannot
// be taken over by another process while the child is unreaped.
void end_process_tree(KillTarget target) {
    end_group(static_cast<pid_t>(target.id));
}

void release(Child& child) {
    release_native(child.native());
}

std::expected<Finished, RunFailure> run_to_end(const LaunchSpec& launch,
                                               std::optional<std::string_view> input) {
    LaunchSpec effective = launch;
    if (input) {
        effective.input = Stdio::Pipe;
    }
    auto child = start_process(effective);
    if (!child) {
        return std::unexpected(RunFailure{RunFailure::Stage::Start, child.error()});
    }
    if (input) {
        feed_input_and_close(*child, *input);
    }
    auto finished = wait_for_exit(*child);
    if (!finished) {
        return std::unexpected(RunFailure{RunFailure::Stage::Wait, finished.error()});
    }
    release(*child);
    return std::move(*finished);
}

}  // namespace orv::platform
