#include <orv/platform/posix/reaper.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <orv/platform/identity.hpp>
#include <orv/platform/posix/child_env.hpp>
#include <orv/platform/posix/fd.hpp>
#include <orv/platform/posix/spawn.hpp>
#include <orv/platform/posix/stdio.hpp>
#include <orv/platform/process.hpp>

extern char** environ;

// The parent-death signal reaches a child, never what the child started: ssh under git, and ssh's
// own helpers, would run on after this process died, for as long as a hung connection lasts. So
// one small process per library process ends them: /bin/sh reading a socket, started on first
// use, in a session of its own (a terminal's Ctrl-C does not reach it) and holding none of our
// descriptors. Each child tells it "+<pid>" (the group it leads) before it runs anything, and we
// tell it "-<pid>" before we reap that child, so a group is named to it only while its leader is
// unreaped and its id cannot pass to another group. When every copy of our end of the socket is
// closed (this process is gone, however it went), the reaper ends each group it still knows of,
// and then itself. It ignores the signals a terminal or a service manager sends a whole session
// or control group, so it is still there to do that once we are gone. Without a reaper (no
// /bin/sh, say), children get the parent-death signal alone.
namespace orv::platform {

namespace {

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

// Set on the thread that starts one of our children, for the fork handler below.
thread_local bool starting_own_child = false;

// Whether children are told to the reaper (only a benchmark that measures its cost says no).
std::atomic<bool> tell_reaper{true};

// A copy of this process made by fork() without exec (a host's worker) must not hold our end of
// the socket: the reaper would then wait for the copy to end too. The copy closes it at once and
// starts a reaper of its own if it uses the library. The children we start ourselves keep it
// until exec, to tell the reaper their group.
void close_reaper_in_forked_copy() {
    if (!starting_own_child) {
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

// Starts the reaper; the caller holds the reaper's mutex.
void start_reaper(Reaper& state) {
    state.tried = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    posix::OwnedFd ours(ends[0]);
    posix::OwnedFd its(ends[1]);
    auto null_device = posix::open_null_device();
    auto its_end = posix::above_stdio(std::move(its));
    if (!null_device || !its_end) {
        return;
    }
    // Named so that a person who lists processes can tell what it is.
    std::vector<std::string> argv_texts = {"orv-reaper", "-c", kReaperScript};
    std::vector<char*> argv = posix::null_terminated(argv_texts);
    std::string shell = "/bin/sh";
    posix::ChildSetup setup;
    setup.stdio = {its_end->get(), null_device->get(), null_device->get()};
    setup.outlives_us = true;
    setup.candidates = {shell.data()};
    setup.argv = argv.data();
    setup.envp = environ;
    auto started = posix::spawn_child(setup);
    if (!started) {
        return;
    }
    ::shutdown(ours.get(), SHUT_RD);
    state.pid = *started;
    state.fd = ours.take();
    state.identity = running_process_identity(state.pid).value_or(std::string());
}

}  // namespace

namespace posix {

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

bool children_are_told_to_reaper() {
    return tell_reaper.load(std::memory_order_relaxed);
}

bool send_to_reaper(int fd, char sign, pid_t pid) {
    std::array<char, 24> text{};
    const std::size_t length = reaper_message(sign, pid, text);
    ssize_t sent = -1;
    while ((sent = ::send(fd, text.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(length);
}

// A reaper that cannot be told (it is gone, or so far behind that its socket is full) must never
// end the group later, when its id may belong to another: it is ended now. Its old socket stays
// open, unused, so that a child being started meanwhile never tells some other file what it meant
// for the reaper.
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

void set_starting_own_child(bool starting) {
    starting_own_child = starting;
}

}  // namespace posix

std::optional<std::string> children_reaper_identity() {
    (void)posix::reaper_socket();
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
