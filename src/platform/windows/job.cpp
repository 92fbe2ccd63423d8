#include <orv/platform/windows/job.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <orv/platform/windows/child.hpp>

namespace orv::platform::windows {

namespace {

// How long an ended child's job may take to empty. A process ended from outside lets go of its
// files only once the system has finished it, and Git for Windows' git.exe is a launcher: the real
// git (mingw64\bin\git.exe) it started may still hold index.lock after the launcher has gone.
constexpr std::chrono::milliseconds kEndPatience{2000};

// Handles to the processes in `job` (at most enough to wait for at once, with one more), opened
// while they still run so that none can pass its id to another process meanwhile.
std::vector<OwnedHandle> job_members(HANDLE job) {
    constexpr DWORD kListed = MAXIMUM_WAIT_OBJECTS - 1;
    std::vector<char> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                              kListed * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    std::vector<OwnedHandle> members;
    // More processes than room in the list fails with ERROR_MORE_DATA and lists the first ones.
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                     static_cast<DWORD>(storage.size()), nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        return members;
    }
    const DWORD listed = std::min<DWORD>(list->NumberOfProcessIdsInList, kListed);
    for (DWORD i = 0; i < listed; ++i) {
        OwnedHandle member(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         static_cast<DWORD>(list->ProcessIdList[i])));
        BOOL in_job = FALSE;
        if (member.is_open() && ::IsProcessInJob(member.get(), job, &in_job) && in_job) {
            members.push_back(std::move(member));
        }
    }
    return members;
}

// Whether no process of the job is left; a job that cannot be asked counts as empty.
bool job_is_empty(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return !::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                        sizeof accounting, nullptr) ||
           accounting.ActiveProcesses == 0;
}

}  // namespace

std::expected<OwnedHandle, base::IoError> make_job() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.is_open()) {
        return std::unexpected(last_win32_error());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        return std::unexpected(last_win32_error());
    }
    return job;
}

// Only the handles listed here reach the child, whatever else of ours is inheritable (a pipe end

void end_child_and_job(HANDLE process, HANDLE job) {
    const auto deadline = SteadyClock::now() + kEndPatience;
    if (job == nullptr) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, wait_timeout(deadline));
        return;
    }
    const DWORD child_id = ::GetProcessId(process);
    std::vector<OwnedHandle> members = job_members(job);
    ::TerminateJobObject(job, 1);
    for (;;) {
        // A wait for all may not name one process twice: the child is waited for by its own
        // handle.
        std::vector<HANDLE> waited = {process};
        for (const OwnedHandle& member : members) {
            if (::GetProcessId(member.get()) != child_id) {
                waited.push_back(member.get());
            }
        }
        const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(waited.size()),
                                                    waited.data(), TRUE, wait_timeout(deadline));
        if (job_is_empty(job) || SteadyClock::now() >= deadline) {
            return;
        }
        // Counted but not among those waited for: started while the first were listed, or more
        // than one wait takes.
        members = job_members(job);
        ::TerminateJobObject(job, 1);
        if (members.empty() || woke == WAIT_FAILED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void keep_job_running_after_close(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

}  // namespace orv::platform::windows
