/*
 * Runs a program on the slave side of a pseudo-terminal while this process holds the master side.
 * start() forks and execs the program, type() writes to the master, and both waits collect output
 * through read_some(), which appends it to shown_. Nothing is collected between waits, so shown()
 * is only as fresh as the last one. The child is reaped once, by wait_for_exit() or else by the
 * destructor, and exited_ keeps the second from touching a pid that is no longer the child's.
 */
#include "support/pseudo_terminal.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orv::testing {
namespace {

// Inherited entries named in either list are dropped before `env` is appended, so no name appears
// twice through the overlay, and a name in both lists ends up with its value from `env`.
std::vector<std::string> environment_with(const PseudoTerminal::Env& env,
                                          const std::vector<std::string>& unset) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra, value] : env) {
            replaced = replaced || name == extra;
        }
        for (const std::string& gone : unset) {
            replaced = replaced || name == gone;
        }
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

}  // namespace

std::unique_ptr<PseudoTerminal> PseudoTerminal::start(const std::vector<std::string>& argv,
                                                      const Env& env,
                                                      const std::vector<std::string>& unset) {
    // O_NOCTTY keeps this process from taking the terminal as its own, and O_CLOEXEC keeps the
    // master out of the program started below.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) {
            ::close(master);
        }
        return nullptr;
    }
    const char* slave_name = ::ptsname(master);
    if (slave_name == nullptr) {
        ::close(master);
        return nullptr;
    }
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    ::ioctl(master, TIOCSWINSZ, &size);

    // Everything the child needs is made before the fork: after it, only calls that are safe in
    // a child of a process with threads.
    const std::string slave(slave_name);
    // envp and arg_pointers point into the strings of env_texts and args, so neither vector may
    // change once the pointers are taken.
    std::vector<std::string> env_texts = environment_with(env, unset);
    std::vector<char*> envp;
    for (std::string& entry : env_texts) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& arg : args) {
        arg_pointers.push_back(arg.data());
    }
    arg_pointers.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(master);
        return nullptr;
    }
    // setsid() comes first because only a session leader without a terminal can claim one with
    // TIOCSCTTY. It also makes the child's pid its process group id, which the destructor relies
    // on. A child that cannot open the terminal exits with 126, one whose execve fails with 127.
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0) {
            ::_exit(126);
        }
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        // If the descriptor already is 0, 1 or 2, closing it would take away a standard stream.
        if (fd > STDERR_FILENO) {
            ::close(fd);
        }
        ::execve(arg_pointers[0], arg_pointers.data(), envp.data());
        ::_exit(127);
    }
    return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(master, pid));
}

PseudoTerminal::~PseudoTerminal() {
    // The negative pid reaches the child's whole process group; the second kill covers a child
    // that has not yet run setsid(). waitpid() then leaves no zombie.
    if (!exited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

void PseudoTerminal::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t written = ::write(master_, keys.data(), keys.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // An error drops the remaining keys without a report; a partial write goes round the loop
        // again.
        if (written <= 0) {
            return;
        }
        keys.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool PseudoTerminal::read_some(std::chrono::milliseconds wait) {
    pollfd poll_fd{master_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(wait.count()));
    // A timeout counts as true: the terminal is still open, merely silent.
    if (ready <= 0) {
        return ready == 0 || errno == EINTR;
    }
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
        // EIO: every program on the terminal has closed it.
        return got < 0 && errno == EINTR;
    }
    shown_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool PseudoTerminal::wait_for(std::string_view text, std::size_t from,
                              std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (true) {
        // The search starts again at `from` after each read, so text split between two reads is
        // still found.
        if (shown_.size() > from && shown_.find(text, from) != std::string::npos) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(100)))) {
            return shown_.size() > from && shown_.find(text, from) != std::string::npos;
        }
    }
}

// Reading goes on during the wait because a program whose output fills the terminal's buffer would
// block and never end. Later calls return the stored status.
int PseudoTerminal::wait_for_exit(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!exited_) {
        (void)read_some(std::chrono::milliseconds(50));
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            // A death by signal is given as a shell gives it: SIGTERM, 15, becomes 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            status_ = -1;
            break;
        }
    }
    // What it wrote just before it ended.
    while (read_some(std::chrono::milliseconds(20))) {
        // read_some() also gives true on a timeout, so a descendant that keeps the terminal open
        // would hold this loop for good; it stops once nothing is waiting to be read.
        pollfd poll_fd{master_, POLLIN, 0};
        if (::poll(&poll_fd, 1, 0) <= 0) {
            break;
        }
    }
    return status_;
}

}  // namespace orv::testing

#endif  // _WIN32
