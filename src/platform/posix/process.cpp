#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/fs.hpp"
#include "platform/posix/fd.hpp"

namespace orv::platform {

using posix::close_fd;
using posix::OwnedFd;

struct Child::Native {
    pid_t pid = -1;
    int input_fd = -1;  // our ends of the child's pipes; -1 when not a pipe or already closed
    int output_fd = -1;
    int error_fd = -1;
    bool exited = false;  // seen exiting by wait_for_exit; still unreaped
    bool reaped = false;
    bool reaper_knows = false;  // the reaper was told of it (maybe: the child tells it itself)

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();
};

namespace {

// How long the outputs are still read after the child itself has exited. A descendant that left
// the child's process group (a daemonised credential or connection helper) may hold them open
// for as long as it lives; its output is not ours to wait for.
constexpr std::chrono::milliseconds kDescendantGrace{100};

// Set on the thread that forks one of our children, for the fork's own handlers (see the reaper).
thread_local bool forking_child = false;

// Whether children are told to the reaper (only a benchmark that measures its cost says no).
std::atomic<bool> tell_reaper{true};

std::unexpected<base::IoError> os_error(int code) {
    return std::unexpected(base::io_error_from(std::error_code(code, std::generic_category())));
}

std::unexpected<base::IoError> last_error() {
    return std::unexpected(base::last_os_error());
}

// The file actions place descriptors on 0, 1 and 2 one after the other. A descriptor of ours that
// already sits on one of those numbers (possible when the parent runs with a standard stream
// closed) would be overwritten before its own turn, so it is moved out of the way first.
std::expected<OwnedFd, base::IoError> above_stdio(OwnedFd fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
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
    plan.child_fds[target] = plan.child_ends[target].get();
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

// The files to try for `program`, in order, as execvp would: the program itself when it names a
// path, else the program in each directory of PATH (an empty entry is the current directory).
// Built before the fork, because the child may not allocate.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = ::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) {
            return candidates;
        }
        dirs.remove_prefix(colon + 1);
    }
}

// Everything the child needs, prepared in the parent.
struct ChildSetup {
    pid_t parent = -1;
    std::array<int, 3> stdio = {-1, -1, -1};  // -1: left as inherited
    int report_fd = -1;                       // where a failed start is reported (close-on-exec)
    int reaper_fd = -1;        // the reaper's socket (close-on-exec), or -1 when there is none
    bool outlives_us = false;  // the reaper itself: no parent-death signal
    std::vector<char*> candidates;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Runs in the child between fork and exec, so it calls only async-signal-safe functions.
//   - The parent-death signal ends the child if this process dies, by a crash or a kill, while
//     the child still runs and before the reaper (below) knows of it. (It is set for the thread
//     that starts the child, which is the one that waits for it.)
//   - A session of its own detaches the child from our terminal, so nothing it starts can stop to
//     prompt there, and makes it the leader of a process group that can be ended as a whole.
//   - The child tells the reaper its group before it runs anything that could start another
//     process. From then on the reaper ends the group if this process dies, and the parent-death
//     signal is dropped: the child must stay unreaped until the reaper's kill, or its id, the
//     group's, could pass to another process first. It is dropped before the child tells the
//     reaper; if this process died in between, the child ends itself unannounced.
//   - The signal mask and SIGPIPE are reset because both survive exec: a child that inherited an
//     ignored SIGPIPE would spin on EPIPE instead of ending when its reader goes away.
//   - Only the three standard streams reach the program: whatever else this process holds open
//     without close-on-exec (a library's descriptor, a test's file) is closed at exec.
[[noreturn]] void report_and_exit(int report_fd, int error) {
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// "+<pid>\n" or "-<pid>\n", written without allocating.
std::size_t reaper_message(char sign, pid_t pid, std::array<char, 24>& text) {
    std::array<char, 16> digits{};
    std::size_t count = 0;
    for (auto value = static_cast<unsigned long>(pid); count == 0 || value > 0; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    std::size_t length = 0;
    text[length++] = sign;
    while (count > 0) {
        text[length++] = digits[--count];
    }
    text[length++] = '\n';
    return length;
}

// One message, whole or not at all; never a signal (the reaper may be gone), never a wait (it may
// be stopped).
bool send_to_reaper(int fd, char sign, pid_t pid) {
    std::array<char, 24> text{};
    const std::size_t length = reaper_message(sign, pid, text);
    ssize_t sent = -1;
    while ((sent = ::send(fd, text.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(length);
}

[[noreturn]] void become_child(const ChildSetup& setup) {
    const auto fail = [&](int error) { report_and_exit(setup.report_fd, error); };
    if (!setup.outlives_us) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail(errno);
        }
        if (::getppid() != setup.parent) {
            fail(ESRCH);  // the parent is already gone: the signal came too late to be set
        }
    }
    if (::setsid() < 0) {
        fail(errno);
    }
    if (setup.reaper_fd >= 0) {
        (void)::prctl(PR_SET_PDEATHSIG, 0);
        if (::getppid() != setup.parent) {
            fail(ESRCH);
        }
        if (!send_to_reaper(setup.reaper_fd, '+', ::getpid())) {
            // No reaper to tell: the parent-death signal stays the only guard.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
                fail(errno);
            }
            if (::getppid() != setup.parent) {
                fail(ESRCH);
            }
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    for (int target = 0; target < 3; ++target) {
        if (setup.stdio[target] >= 0 && ::dup2(setup.stdio[target], target) < 0) {
            fail(errno);
        }
    }
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur; ++fd) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    // As execvp: a file that is there but may not be run is remembered; a missing one is not.
    int error = ENOENT;
    for (char* candidate : setup.candidates) {
        ::execve(candidate, setup.argv, setup.envp);
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            fail(errno);
        }
    }
    report_and_exit(setup.report_fd, error);
}

// The reaper. The parent-death signal reaches a child, never what the child started: ssh under
// git, and ssh's own helpers, would run on after this process died, for as long as a hung
// connection lasts. So one small process per library process ends them: /bin/sh reading a socket,
// started on first use, in a session of its own (a terminal's Ctrl-C does not reach it) and
// holding none of our descriptors. Each child tells it "+<pid>" (the group it leads) before it
// runs anything, and we tell it "-<pid>" before we reap that child, so a group is named to it
// only while its leader is unreaped and its id cannot pass to another group. When every copy of
// our end of the socket is closed (this process is gone, however it went), the reaper ends each
// group it still knows of, and then itself. It ignores the signals a terminal or a service
// manager sends a whole session or control group, so it is still there to do that once we are
// gone. Without a reaper (no /bin/sh, say), children get the parent-death signal alone.
constexpr const char* kReaperScript =
    "trap '' HUP INT QUIT TERM PIPE\n"
    "live=' '\n"
    "while IFS= read -r m; do\n"
    "  case $m in\n"
    "    [+-]*[!0-9]*|[+-]|[+-]0*) ;;\n"
    "    +*) live=\"$live${m#+} \" ;;\n"
    "    -*) case $live in *\" ${m#-} \"*) live=\"${live%%\" ${m#-} \"*} ${live#*\" ${m#-} \"}\" "
    ";; "
    "esac ;;\n"
    "  esac\n"
    "done\n"
    "for g in $live; do\n"
    "  case $g in 1) ;; *) kill -s KILL -- \"-$g\" 2>/dev/null ;; esac\n"
    "done\n";

struct Reaper {
    std::mutex mutex;
    int fd = -1;  // our end of the socket (close-on-exec)
    pid_t pid = -1;
    std::string identity;  // running_process_identity of pid
    bool tried = false;    // started once, or found that it cannot be
};

Reaper& reaper() {
    static Reaper instance;
    return instance;
}

// A copy of this process made by fork() without exec (a host's worker) must not hold our end of
// the socket: the reaper would then wait for the copy to end too. The copy closes it at once and
// starts a reaper of its own if it uses the library. The children we fork ourselves keep it until
// exec, to tell the reaper their group.
void close_reaper_in_forked_copy() {
    if (!forking_child) {
        Reaper& state = reaper();
        // Another thread may have held the mutex at the fork; none holds it in the copy.
        new (&state.mutex) std::mutex;
        if (state.fd >= 0) {
            ::close(state.fd);
        }
        state.fd = -1;
        state.pid = -1;
        state.identity.clear();
        state.tried = false;
    }
}

// Before the child is reaped. A reaper that cannot be told (it is gone, or so far behind that its
// socket is full) must never end the group later, when its id may belong to another: it is ended
// now, and the next child starts a new one. Its old socket stays open, unused, so that a child
// being started meanwhile never tells some other file what it meant for the reaper.
void forget_child(pid_t pid) {
    Reaper& state = reaper();
    std::lock_guard lock(state.mutex);
    if (state.fd < 0 || send_to_reaper(state.fd, '-', pid)) {
        return;
    }
    // Ended only while it is still ours and unreaped: then its id cannot belong to another.
    int status = 0;
    if (state.pid > 0 && ::waitpid(state.pid, &status, WNOHANG) == 0) {
        ::kill(state.pid, SIGKILL);
        while (::waitpid(state.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    state.fd = -1;
    state.pid = -1;
    state.identity.clear();
    state.tried = false;
}

// Starts the child and learns whether its exec worked: the report pipe closes at exec without a
// word, or carries the error of the exec that failed (as git's run-command does it).
std::expected<pid_t, base::IoError> fork_and_exec(ChildSetup setup) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return last_error();
    }
    OwnedFd report_read(report[0]);
    OwnedFd report_write(report[1]);
    setup.report_fd = report_write.get();
    setup.parent = ::getpid();
    forking_child = true;
    const pid_t pid = ::fork();
    forking_child = false;
    if (pid < 0) {
        return last_error();
    }
    if (pid == 0) {
        become_child(setup);
    }
    report_write = OwnedFd();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        if (setup.reaper_fd >= 0) {
            forget_child(pid);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error(error);
    }
    return pid;
}

// NAME=VALUE entries of our environment without the `removed` names and with `extra` laid over
// it; the last setting of a name in `extra` wins.
std::vector<std::string> child_environment(
    const std::vector<std::string>& removed,
    const std::vector<std::pair<std::string, std::string>>& extra) {
    const auto overridden = [&](std::string_view name) {
        for (const auto& [extra_name, value] : extra) {
            if (extra_name == name) {
                return true;
            }
        }
        return is_removed_name(name, removed);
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

// Starts the reaper; the caller holds the reaper's mutex.
void start_reaper(Reaper& state) {
    state.tried = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    OwnedFd ours(ends[0]);
    OwnedFd its(ends[1]);
    auto null_device = open_null_device();
    auto its_end = above_stdio(std::move(its));
    if (!null_device || !its_end) {
        return;
    }
    // Named so that a person who lists processes can tell what it is.
    std::vector<std::string> argv_texts = {"orv-reaper", "-c", kReaperScript};
    std::vector<char*> argv = null_terminated(argv_texts);
    std::string shell = "/bin/sh";
    ChildSetup setup;
    setup.stdio = {its_end->get(), null_device->get(), null_device->get()};
    setup.outlives_us = true;
    setup.candidates = {shell.data()};
    setup.argv = argv.data();
    setup.envp = environ;
    auto started = fork_and_exec(std::move(setup));
    if (!started) {
        return;
    }
    ::shutdown(ours.get(), SHUT_RD);
    state.pid = *started;
    state.fd = ours.take();
    state.identity = running_process_identity(state.pid).value_or(std::string());
}

// Our end of the reaper's socket, the reaper started on first use; -1 when there is none.
int reaper_socket() {
    Reaper& state = reaper();
    std::lock_guard lock(state.mutex);
    static std::once_flag at_fork;
    std::call_once(at_fork,
                   [] { ::pthread_atfork(nullptr, nullptr, close_reaper_in_forked_copy); });
    if (state.fd < 0 && !state.tried) {
        start_reaper(state);
    }
    return state.fd;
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
        if (native.reaper_knows) {
            forget_child(native.pid);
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

enum class WriteResult { More, Done };

// Writes what the pipe takes now. The reader going away (EPIPE) ends the input like its end: the
// child has made its choice, and the rest is dropped.
WriteResult write_available(int& fd, std::string_view& pending) {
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
            return WriteResult::More;
        }
        break;  // EPIPE or any other failure: the child sees its input end
    }
    close_fd(fd);
    return WriteResult::Done;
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

// A descriptor that becomes readable when the child exits, so that the loop below learns of the
// exit while a descendant still holds the output pipes. Without one (an old kernel), the loop
// waits for the pipes alone.
// (Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C linkage it needs in C++.)
OwnedFd exit_notifier(pid_t pid) {
    return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

using SteadyClock = std::chrono::steady_clock;

int poll_timeout(std::optional<SteadyClock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One loop over the input and both outputs, so that a child that fills one pipe while we would be
// blocked on another cannot stall either side.
std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished) {
    std::optional<SigpipeBlock> sigpipe_block;
    if (native.input_fd >= 0) {
        if (input.empty()) {
            close_fd(native.input_fd);
        } else {
            sigpipe_block.emplace();
            ::fcntl(native.input_fd, F_SETFL, ::fcntl(native.input_fd, F_GETFL) | O_NONBLOCK);
        }
    }
    OwnedFd exit_fd = exit_notifier(native.pid);
    std::optional<SteadyClock::time_point> grace_deadline;
    for (;;) {
        if (native.input_fd < 0 && native.output_fd < 0 && native.error_fd < 0) {
            return {};
        }
        if (grace_deadline && SteadyClock::now() >= *grace_deadline) {
            close_fd(native.output_fd);
            close_fd(native.error_fd);
            return {};
        }
        std::array<pollfd, 4> watched{};
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0) {
                watched[count++] = pollfd{fd, events, 0};
            }
        };
        watch(native.input_fd, POLLOUT);
        watch(native.output_fd, POLLIN);
        watch(native.error_fd, POLLIN);
        watch(exit_fd.get(), POLLIN);
        if (::poll(watched.data(), count, poll_timeout(grace_deadline)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        for (nfds_t i = 0; i < count; ++i) {
            const pollfd& entry = watched[i];
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == native.input_fd) {
                (void)write_available(native.input_fd, input);
            } else if (entry.fd == native.output_fd) {
                if (read_available(native.output_fd, finished.out) == ReadResult::Failed) {
                    return last_error();
                }
            } else if (entry.fd == native.error_fd) {
                if (read_available(native.error_fd, finished.err) == ReadResult::Failed) {
                    return last_error();
                }
            } else if (entry.fd == exit_fd.get()) {
                // The child is gone: nobody reads its input any more, and what its descendants
                // still write is read only for a moment longer.
                exit_fd = OwnedFd();
                close_fd(native.input_fd);
                grace_deadline = SteadyClock::now() + kDescendantGrace;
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
    if (!launch.extra_env.empty() || !launch.removed_env.empty()) {
        env_texts = child_environment(launch.removed_env, launch.extra_env);
        envp = null_terminated(env_texts);
    }

    auto plan = plan_stdio(launch);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    std::vector<std::string> candidate_texts = exec_candidates(launch.program);
    ChildSetup setup;
    setup.stdio = plan->child_fds;
    setup.reaper_fd = tell_reaper.load(std::memory_order_relaxed) ? reaper_socket() : -1;
    setup.candidates = null_terminated(candidate_texts);
    setup.candidates.pop_back();  // the loop needs no terminator
    setup.argv = argv.data();
    setup.envp = envp.empty() ? environ : envp.data();
    const bool setup_told_reaper = setup.reaper_fd >= 0;
    auto started = fork_and_exec(std::move(setup));
    if (!started) {
        return std::unexpected(started.error());
    }
    const pid_t pid = *started;
    auto native = std::make_unique<Child::Native>();
    native->pid = pid;
    native->reaper_knows = setup_told_reaper;
    native->input_fd = plan->input.take();
    native->output_fd = plan->output.take();
    native->error_fd = plan->error.take();
    return Child(std::move(native));
}

std::expected<Finished, base::IoError> wait_for_exit(Child& child, std::string_view input) {
    Child::Native& native = child.native();
    Finished finished;
    if (auto exchanged = exchange(native, input, finished); !exchanged) {
        return std::unexpected(exchanged.error());
    }
    auto status = wait_unreaped(native.pid);
    if (!status) {
        return std::unexpected(status.error());
    }
    native.exited = true;
    finished.status = *status;
    return finished;
}

// The child leads its own session, so its process group id is its process id; the group cannot
// be taken over by another process while the child is unreaped.
void end_process_tree(const Child& child) {
    end_group(child.native().pid);
}

std::int64_t process_id(const Child& child) {
    return child.native().pid;
}

// "<pid>:<start time in clock ticks since boot>", from /proc/<pid>/stat: the start time is the
// 20th field after the command name, which may itself hold blanks and parentheses.
std::optional<std::string> running_process_identity(std::int64_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*stat).substr(name_end + 1);
    std::string_view field;
    for (int i = 0; i < 20; ++i) {
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        const std::size_t end = std::min(rest.size(), rest.find(' '));
        field = rest.substr(0, end);
        rest.remove_prefix(end);
        if (i == 0 && (field == "Z" || field == "X")) {
            return std::nullopt;  // a zombie has ended; only its entry is left
        }
    }
    return std::to_string(pid) + ":" + std::string(field);
}

std::string own_process_identity() {
    return running_process_identity(::getpid()).value_or(std::to_string(::getpid()));
}

bool can_find_program(const std::string& program) {
    for (const std::string& candidate : exec_candidates(program)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> children_reaper_identity() {
    (void)reaper_socket();
    Reaper& state = reaper();
    std::lock_guard lock(state.mutex);
    if (state.fd < 0 || state.identity.empty()) {
        return std::nullopt;
    }
    return state.identity;
}

namespace detail {

void use_reaper(bool use) {
    tell_reaper.store(use, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace orv::platform
