/*
 * Starts a second, independent run of the current executable in the background, its output
 * appended to a file. The executable's own path becomes both the image to launch and the first
 * word of the command line, with the caller's arguments quoted behind it. The log and the null
 * device are opened as inheritable handles and passed on as the child's standard streams. Only the
 * process id comes back, and each failure that is reported carries the system's error.
 */
#include <orv/platform/detach.hpp>

#include <vector>

#include <orv/platform/windows/command_line.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform {

using windows::OwnedHandle;

std::expected<std::filesystem::path, base::IoError> own_program() {
    std::vector<wchar_t> name(32768);
    const DWORD length =
        ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // A path that does not fit comes back cut off with the length equal to the buffer size, so
    // that case counts as failure just like 0.
    if (length == 0 || length >= name.size()) {
        return std::unexpected(windows::last_win32_error());
    }
    return std::filesystem::path(std::wstring(name.data(), length));
}

std::expected<std::int64_t, base::IoError> start_detached(const std::vector<std::string>& args,
                                                          const std::filesystem::path& output) {
    auto program = own_program();
    if (!program) {
        return std::unexpected(program.error());
    }
    // The TRUE makes the handles opened with it inheritable; without it the child could not use
    // them as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Append access without general write access puts each write at the end of the file, and
    // OPEN_ALWAYS keeps what an existing log already holds.
    OwnedHandle log(::CreateFileW(windows::extended_path(output).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log.is_open()) {
        return std::unexpected(windows::last_win32_error());
    }
    OwnedHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    // Kept in a writable string because CreateProcessW may modify the command line buffer it is
    // given.
    std::wstring line = windows::command_line(program->wstring(), args);
    PROCESS_INFORMATION started{};
    // Out of any job this process is in, where the job allows it: a job that ends with this
    // process would end the watch too.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    BOOL made =
        ::CreateProcessW(program->wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                         flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &started);
    if (!made) {
        made = ::CreateProcessW(program->wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                flags, nullptr, nullptr, &startup, &started);
    }
    // The error returned is that of the second attempt, the one made without leaving the job.
    if (!made) {
        return std::unexpected(windows::last_win32_error());
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    // Closing both handles does not end the child; it runs on by itself.
    return static_cast<std::int64_t>(started.dwProcessId);
}

}  // namespace orv::platform
