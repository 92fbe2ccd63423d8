#include <orv/platform/process.hpp>

#include <unistd.h>  // environ

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <orv/platform/backend.hpp>
#include <orv/platform/posix/child.hpp>
#include <orv/platform/posix/child_env.hpp>
#include <orv/platform/posix/program_search.hpp>
#include <orv/platform/posix/reaper.hpp>
#include <orv/platform/posix/spawn.hpp>
#include <orv/platform/posix/stdio.hpp>
#include <orv/platform/start_failure.hpp>

// Starting, waiting for and ending a child on Linux, from the parts beside this file.
namespace orv::platform {

using posix::close_fd;

namespace {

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

std::expected<ExitStatus, base::IoError> wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return std::unexpected(base::last_os_error());
        }
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus{info.si_status, false};
    }
    return ExitStatus{info.si_status, true};
}

// A start that failed on our side of it (the pipes, say): the step, the errno, the words.
std::unexpected<base::IoError> failed(const std::string& program, detail::StartStep step,
                                      const base::IoError& cause) {
    return std::unexpected(detail::start_failure(program, step, cause));
}

// The step a child reported. A bare name that no directory of the search path holds was not
// found by the search; any other failure of the program's exec is its own.
detail::StartStep reported_step(const std::string& program, const posix::SpawnFailure& failure) {
    if (failure.step == detail::StartStep::Exec && failure.error == ENOENT &&
        posix::is_bare_name(program)) {
        return detail::StartStep::Search;
    }
    return failure.step;
}

}  // namespace

namespace detail {

bool seen_exiting(const Child::Native& native) {
    return native.exited;
}

bool holds_child(const Child::Native& native) {
    return native.pid > 0 && !native.reaped;
}

// The child leads its own session, so its process group id is its process id; the group cannot
// be taken over by another process while the child is unreaped.
void end_tree(const Child::Native& native) {
    end_group(native.pid);
}

void let_go(Child::Native& native) {
    if (holds_child(native)) {
        if (native.reaper_knows) {
            posix::forget_child(native.pid);
        }
        reap(native.pid);
        native.reaped = true;
    }
    close_fd(native.input_fd);
    close_fd(native.output_fd);
    close_fd(native.error_fd);
}

}  // namespace detail

Child::Native::~Native() {
    detail::release_child(*this);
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
    std::vector<char*> argv = posix::null_terminated(argv_texts);
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (!launch.extra_env.empty() || !launch.removed_env.empty()) {
        env_texts = posix::child_environment(launch.removed_env, launch.extra_env);
        envp = posix::null_terminated(env_texts);
    }

    auto plan = posix::plan_stdio(launch);
    if (!plan) {
        return failed(launch.program, detail::StartStep::Streams, plan.error());
    }
    std::vector<std::string> candidate_texts = posix::exec_candidates(launch.program);
    posix::ChildSetup setup;
    setup.stdio = plan->child_fds;
    setup.reaper_fd = posix::children_are_told_to_reaper() ? posix::reaper_socket() : -1;
    setup.candidates = posix::null_terminated(candidate_texts);
    setup.candidates.pop_back();  // the child's loop needs no terminator
    setup.argv = argv.data();
    setup.envp = envp.empty() ? environ : envp.data();
    auto started = posix::spawn_child(setup);
    if (!started) {
        const base::IoError cause =
            base::io_error_from(std::error_code(started.error().error, std::generic_category()));
        return failed(launch.program, reported_step(launch.program, started.error()), cause);
    }
    auto native = std::make_unique<Child::Native>();
    native->pid = *started;
    native->reaper_knows = setup.reaper_fd >= 0;
    native->input_fd = plan->input.take();
    native->output_fd = plan->output.take();
    native->error_fd = plan->error.take();
    return Child(std::move(native));
}

std::expected<Finished, base::IoError> wait_for_exit(Child& child, std::string_view input) {
    Child::Native& native = child.native();
    Finished finished;
    if (auto exchanged = posix::exchange(native, input, finished); !exchanged) {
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

std::int64_t process_id(const Child& child) {
    return child.native().pid;
}

bool can_find_program(const std::string& program) {
    for (const std::string& candidate : posix::exec_candidates(program)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace orv::platform
