#include <orv/platform/posix/spawn.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <orv/platform/posix/fd.hpp>
#include <orv/platform/posix/reaper.hpp>

namespace orv::platform::posix {

namespace {

using detail::StartStep;

// What a child that cannot start tells us, in one write (well within PIPE_BUF, so it arrives
// whole or not at all).
struct Report {
    int step = 0;
    int error = 0;
};

// ---- In the child, between vfork and exec: async-signal-safe calls only, no allocation, and
// nothing written to memory it shares with us but its own stack and errno (which this thread
// reads again only after a failed vfork). --------------------------------------------------------

[[noreturn]] void report_and_exit(int report_fd, StartStep step, int error) {
    const Report report{static_cast<int>(step), error};
    (void)!::write(report_fd, &report, sizeof report);
    ::_exit(127);
}

// A handler of the host's must never run in the child: it would run on our memory and stack. The
// signals are blocked from before the start; each handler is reset here, before they are let in
// again, and exec resets nothing more that matters. SIGPIPE is reset even when ignored: an ignored
// disposition survives exec, and a child that inherited it would spin on EPIPE instead of ending
// when its reader goes away. Other ignored signals stay ignored, as the user (nohup, say) set them.
void reset_signal_handlers() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) {
            continue;  // not a signal a program may ask about (the C library's own)
        }
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || signal == SIGPIPE) {
            ::sigaction(signal, &default_action, nullptr);
        }
    }
}

// Only the three standard streams reach the program: whatever else this process holds open
// without close-on-exec (a library's descriptor, a test's file) is closed at exec.
void close_others_at_exec() {
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur; ++fd) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

//   - The parent-death signal ends the child if this process dies, by a crash or a kill, while
//     the child still runs and before the reaper knows of it. (It is tied to the thread that
//     starts the child, which is the one that waits for it.)
//   - A session of its own detaches the child from our terminal, so nothing it starts can stop to
//     prompt there, and makes it the leader of a process group that can be ended as a whole.
//   - The child tells the reaper its group before it runs anything that could start another
//     process. From then on the reaper ends the group if this process dies, and the parent-death
//     signal is dropped: the child must stay unreaped until the reaper's kill, or its id, the
//     group's, could pass to another process first. It is dropped before the child tells the
//     reaper; if this process died in between, the child ends itself unannounced.
[[noreturn]] void become_child(const ChildSetup& setup, int report_fd, pid_t parent) {
    reset_signal_handlers();
    const auto fail = [&](StartStep step, int error) { report_and_exit(report_fd, step, error); };
    const auto end_with_parent = [&] {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail(StartStep::ParentDeathSignal, errno);
        }
        if (::getppid() != parent) {
            fail(StartStep::ParentGone, ESRCH);  // gone already: the signal came too late
        }
    };
    if (!setup.outlives_us) {
        end_with_parent();
    }
    if (::setsid() < 0) {
        fail(StartStep::Session, errno);
    }
    if (setup.reaper_fd >= 0) {
        (void)::prctl(PR_SET_PDEATHSIG, 0);
        if (::getppid() != parent) {
            fail(StartStep::ParentGone, ESRCH);
        }
        if (!send_to_reaper(setup.reaper_fd, '+', ::getpid())) {
            end_with_parent();  // no reaper to tell: the parent-death signal stays the only guard
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target < 3; ++target) {
        if (setup.stdio[target] >= 0 && ::dup2(setup.stdio[target], target) < 0) {
            fail(StartStep::StandardStreams, errno);
        }
    }
    close_others_at_exec();
    // As execvp: a file that is there but may not be run is remembered; a missing one is not.
    int error = ENOENT;
    for (char* candidate : setup.candidates) {
        ::execve(candidate, setup.argv, setup.envp);
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            fail(StartStep::Exec, errno);
        }
    }
    report_and_exit(report_fd, StartStep::Exec, error);
}

// ---- In this process ---------------------------------------------------------------------------

// Every signal blocked on this thread while a child borrows our memory (other threads, and what
// reaches the process as a whole, are untouched: a signal sent meanwhile waits, or goes to another
// thread). Until the child has reset the handlers, one that ran there would run on our memory; a
// terminal's Ctrl-C reaches the child too while it is still in our process group.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t previous_{};
};

// The vfork alone, in a frame of its own: this process stands still until the child has run the
// program or exited, and nothing of the caller's is live across the call.
[[gnu::noinline]] pid_t start_borrowing(const ChildSetup& setup, int report_fd, pid_t parent) {
    const pid_t pid = ::vfork();
    if (pid == 0) {
        become_child(setup, report_fd, parent);
    }
    return pid;
}

}  // namespace

std::expected<pid_t, SpawnFailure> spawn_child(const ChildSetup& setup) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(SpawnFailure{StartStep::Launch, errno});
    }
    OwnedFd report_read(ends[0]);
    OwnedFd report_write(ends[1]);
    pid_t pid = -1;
    int launch_error = 0;
    {
        const AllSignalsBlocked blocked;
        set_starting_own_child(true);
        pid = start_borrowing(setup, report_write.get(), ::getpid());
        launch_error = errno;
        set_starting_own_child(false);
    }
    if (pid < 0) {
        return std::unexpected(SpawnFailure{StartStep::Launch, launch_error});
    }
    report_write = OwnedFd();
    Report report;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof report)) {
        return pid;  // closed at exec without a word: the program runs
    }
    if (setup.reaper_fd >= 0) {
        forget_child(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnFailure{static_cast<StartStep>(report.step), report.error});
}

}  // namespace orv::platform::posix
