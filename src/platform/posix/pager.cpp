#include <orv/platform/pager.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <orv/platform/posix/child_env.hpp>
#include <orv/platform/posix/fd.hpp>

namespace orv::platform {
namespace {

// Ignores the terminal's interrupt and quit signals for as long as it lives: they are the
// pager's to act on, and this program must stay to wait for it.
class TerminalSignalsIgnored {
  public:
    TerminalSignalsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &old_interrupt_);
        ::sigaction(SIGQUIT, &ignore, &old_quit_);
    }
    ~TerminalSignalsIgnored() {
        ::sigaction(SIGINT, &old_interrupt_, nullptr);
        ::sigaction(SIGQUIT, &old_quit_, nullptr);
    }
    TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
    TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

  private:
    struct sigaction old_interrupt_ {};
    struct sigaction old_quit_ {};
};

// Writes everything, or stops quietly once the pager has stopped reading. SIGPIPE is blocked on
// this thread for the write (the process's disposition is left alone), and one it raised is
// taken off the thread's pending signals before it is unblocked.
void feed(int fd, std::string_view text) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    bool broken = false;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            broken = errno == EPIPE;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (broken) {
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

std::expected<void, base::IoError> show_in_pager(
    const std::string& command, std::string_view text,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(base::last_os_error());
    }
    posix::OwnedFd read_end(ends[0]);
    posix::OwnedFd write_end(ends[1]);

    std::vector<std::string> env_texts = posix::child_environment({}, extra_env);
    std::vector<char*> envp = posix::null_terminated(env_texts);
    std::string shell = "sh";
    std::string dash_c = "-c";
    std::string line = command;
    char* argv[] = {shell.data(), dash_c.data(), line.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The pager starts with the signals' defaults, whatever this program ignores or catches.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
        sigaddset(&defaults, signal_number);
    }
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    TerminalSignalsIgnored ignored;
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) {
        return std::unexpected(
            base::io_error_from(std::error_code(started, std::generic_category())));
    }
    (void)read_end.close();
    feed(write_end.get(), text);
    (void)write_end.close();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

}  // namespace orv::platform
