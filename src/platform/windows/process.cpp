#include <orv/platform/process.hpp>

#include <utility>
#include <vector>

#include <orv/platform/backend.hpp>
#include <orv/platform/start_failure.hpp>
#include <orv/platform/windows/child.hpp>
#include <orv/platform/windows/command_line.hpp>
#include <orv/platform/windows/job.hpp>
#include <orv/platform/windows/program_search.hpp>
#include <orv/platform/windows/stdio.hpp>
#include <orv/platform/windows/win.hpp>

// Starting, waiting for and ending a child on Windows, from the parts beside this file.
namespace orv::platform {

using windows::last_win32_error;
using windows::OwnedHandle;

namespace {

std::unexpected<base::IoError> failed() {
    return std::unexpected(last_win32_error());
}

// Only the handles listed here reach the child, whatever else of ours is inheritable (a pipe end
// another thread is handing to its own child at the same moment, say).
class HandleList {
  public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (initialized_) {
            ::DeleteProcThreadAttributeList(list());
        }
    }

    std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, base::IoError> attributes() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return failed();
        }
        initialized_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            return failed();
        }
        return list();
    }

  private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialized_ = false;
};

}  // namespace

namespace detail {

bool seen_exiting(const Child::Native& native) {
    return native.exited;
}

bool holds_child(const Child::Native& native) {
    return native.process.is_open();
}

// The job holds the child and everything it started; its handle stays valid for as long as the
// owner holds the Child, and it never names another process. Returns once they are all gone (or
// 2 s have passed).
void end_tree(const Child::Native& native) {
    windows::end_child_and_job(native.process.get(),
                               native.job.is_open() ? native.job.get() : nullptr);
}

void let_go(Child::Native& native) {
    if (holds_child(native)) {
        if (!native.exited) {
            ::WaitForSingleObject(native.process.get(), INFINITE);
        } else if (native.job.is_open()) {
            windows::keep_job_running_after_close(native.job.get());
        }
    }
    native.input.reset();
    native.output.reset();
    native.error.reset();
    native.job.reset();
    native.process.reset();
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
    const auto failed_at = [&](detail::StartStep step, const base::IoError& cause) {
        return std::unexpected(detail::start_failure(launch.program, step, cause));
    };
    auto program = windows::find_program(launch.program);
    if (!program) {
        return failed_at(detail::StartStep::Search, program.error());
    }
    std::wstring environment;
    if (!launch.extra_env.empty() || !launch.removed_env.empty()) {
        environment = windows::environment_block(launch.removed_env, launch.extra_env);
    }
    auto plan = windows::plan_stdio(launch);
    if (!plan) {
        return failed_at(detail::StartStep::Streams, plan.error());
    }
    auto job = windows::make_job();
    if (!job) {
        return failed_at(detail::StartStep::Job, job.error());
    }

    std::vector<HANDLE> inherited;
    for (const OwnedHandle& handle : plan->childs) {
        if (handle.is_open()) {
            inherited.push_back(handle.get());
        }
    }
    HandleList handle_list(inherited);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = plan->childs[0].get();
    startup.StartupInfo.hStdOutput = plan->childs[1].get();
    startup.StartupInfo.hStdError = plan->childs[2].get();
    if (!inherited.empty()) {
        auto attributes = handle_list.attributes();
        if (!attributes) {
            return failed_at(detail::StartStep::Streams, attributes.error());
        }
        startup.lpAttributeList = *attributes;
    }
    // Suspended until it is in its job, so nothing it starts can escape the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    for (bool searched_again = false;; searched_again = true) {
        // The program's name on the command line as found (git derives its own directories from
        // it); the long form only where the system needs it to find the file.
        std::wstring line = windows::command_line(program->path, launch.args);
        const std::wstring application = windows::extended_path(program->path);
        if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                             inherited.empty() ? FALSE : TRUE, flags,
                             environment.empty() ? nullptr : environment.data(), nullptr,
                             &startup.StartupInfo, &started)) {
            break;
        }
        const DWORD error = ::GetLastError();
        // A program found by an earlier search may have been removed or moved since.
        if (!program->remembered || searched_again ||
            (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
            return failed_at(detail::StartStep::Launch, windows::win32_error(error));
        }
        windows::forget_found_program(launch.program);
        program = windows::find_program(launch.program);
        if (!program) {
            return failed_at(detail::StartStep::Search, program.error());
        }
    }
    OwnedHandle process(started.hProcess);
    OwnedHandle thread(started.hThread);
    // An outer job that does not let its processes start jobs of their own (Windows before 8, some
    // CI runners and sandboxes) refuses. The child then runs without one: a time-out ends it
    // alone, and what it started may outlive it; refusing to start would leave such a user with
    // no git at all.
    if (!::AssignProcessToJobObject(job->get(), process.get())) {
        job->reset();
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const base::IoError error = last_win32_error();
        windows::end_child_and_job(process.get(), job->is_open() ? job->get() : nullptr);
        ::WaitForSingleObject(process.get(), INFINITE);
        return failed_at(detail::StartStep::Resume, error);
    }
    auto native = std::make_unique<Child::Native>();
    native->process = std::move(process);
    native->job = std::move(*job);
    native->pid = started.dwProcessId;
    native->input = std::move(plan->input);
    native->output = std::move(plan->output);
    native->error = std::move(plan->error);
    return Child(std::move(native));
}

std::expected<Finished, base::IoError> wait_for_exit(Child& child, std::string_view input) {
    Child::Native& native = child.native();
    Finished finished;
    if (auto exchanged = windows::exchange(native, input, finished); !exchanged) {
        return std::unexpected(exchanged.error());
    }
    if (::WaitForSingleObject(native.process.get(), INFINITE) == WAIT_FAILED) {
        return failed();
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(native.process.get(), &code)) {
        return failed();
    }
    native.exited = true;
    finished.status = ExitStatus{static_cast<int>(code), false};
    return finished;
}

// The job holds the child and everything it started; its handle stays valid for as long as the
// owner holds the Child, and it never names another process. Returns once they are all gone (or

std::int64_t process_id(const Child& child) {
    return child.native().pid;
}

bool can_find_program(const std::string& program) {
    return windows::find_program(program).has_value();
}

std::optional<std::string> children_reaper_identity() {
    return std::nullopt;
}

namespace detail {

// A child's job object ends what it started with this process; there is no reaper to leave out.
void use_reaper(bool) {}

}  // namespace detail

}  // namespace orv::platform
