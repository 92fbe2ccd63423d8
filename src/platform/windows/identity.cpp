#include <orv/platform/identity.hpp>

#include <orv/platform/windows/win.hpp>

namespace orv::platform {

using windows::OwnedHandle;

// "<pid>:<creation time in 100 ns steps since 1601>".
std::optional<std::string> running_process_identity(std::int64_t pid) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) {
        return std::nullopt;
    }
    OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(pid)));
    if (!process.is_open()) {
        return std::nullopt;
    }
    // A process that has ended lives on as an object while anyone holds a handle to it.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
        return std::nullopt;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return std::to_string(pid) + ":" + std::to_string(ticks);
}

std::string own_process_identity() {
    const auto pid = static_cast<std::int64_t>(::GetCurrentProcessId());
    return running_process_identity(pid).value_or(std::to_string(pid));
}

}  // namespace orv::platform
