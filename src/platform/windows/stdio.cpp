/*
 * Turns the three stream choices of a launch into inheritable handles for the child and, for
 * pipes, the matching ends kept by the parent. plan_stdio handles input, output and error in that
 * order, and plan_stream picks a copy of our own handle, the null device or a new pipe for each.
 * Every handle is held by an OwnedHandle, so a failure part way closes those already opened. The
 * streams share only the counter and salt behind the pipe names.
 */
#include <orv/platform/windows/stdio.hpp>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

namespace orv::platform::windows {

namespace {

// Reads the thread's last error, so it must run before another Win32 call can replace it; in
// make_pipe it is evaluated before the destructors close any handle.
std::unexpected<base::IoError> failed() {
    return std::unexpected(last_win32_error());
}

struct PipeEnds {
    OwnedHandle ours;    // overlapped, not inheritable
    OwnedHandle childs;  // inheritable
};

// A pipe whose end of ours can be waited on with a time limit and cancelled: an anonymous pipe
// (CreatePipe) cannot do overlapped I/O, so it is a named pipe under a name used once.
std::expected<PipeEnds, base::IoError> make_pipe(bool child_reads) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    // The salt stays fixed for the process, so XOR with it maps different counter values to
    // different names: with salt 5, counts 0, 1 and 2 give 5, 4 and 7.
    const std::wstring name = L"\\\\.\\pipe\\orv-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter.fetch_add(1) ^ salt);
    // The direction is seen from our end: a child that reads its input needs us to write, hence
    // outbound.
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    // With the first-instance flag, creation fails if the name already exists, rather than joining
    // another process's pipe.
    OwnedHandle ours(::CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!ours.is_open()) {
        return failed();
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Opened without the overlapped flag, so the child gets a handle for ordinary blocking reads
    // and writes.
    OwnedHandle childs(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                     &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childs.is_open()) {
        return failed();
    }
    return PipeEnds{std::move(ours), std::move(childs)};
}

std::expected<OwnedHandle, base::IoError> open_null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.is_open()) {
        return failed();
    }
    return null_device;
}

// An inheritable copy of one of our own standard handles, or nothing when we have none.
OwnedHandle inherited_copy(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) {
        return OwnedHandle();
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return OwnedHandle();
    }
    return OwnedHandle(copy);
}

std::expected<void, base::IoError> plan_stream(StdioPlan& plan, int target, Stdio kind,
                                               bool child_reads, OwnedHandle& parent_end) {
    static constexpr std::array<DWORD, 3> kStdHandles = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                                         STD_ERROR_HANDLE};
    if (kind == Stdio::Inherit) {
        // An empty copy is not an error here: the child's slot just stays empty.
        plan.childs[target] = inherited_copy(kStdHandles[target]);
        return {};
    }
    if (kind == Stdio::Null) {
        auto null_device = open_null_device();
        if (!null_device) {
            return std::unexpected(null_device.error());
        }
        plan.childs[target] = std::move(*null_device);
        return {};
    }
    auto pipe = make_pipe(child_reads);
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    plan.childs[target] = std::move(pipe->childs);
    // Set only for a pipe; with Inherit or Null the parent's end stays empty.
    parent_end = std::move(pipe->ours);
    return {};
}

}  // namespace

std::expected<StdioPlan, base::IoError> plan_stdio(const LaunchSpec& launch) {
    StdioPlan plan;
    if (auto r = plan_stream(plan, 0, launch.input, true, plan.input); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, 1, launch.output, false, plan.output); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, 2, launch.error, false, plan.error); !r) {
        return std::unexpected(r.error());
    }
    return plan;
}

}  // namespace orv::platform::windows
