#pragma once

// The child's standard streams: pipes we can wait on with a limit, the null device, or copies of
// our own. Internal to src/platform/windows/.

#include <array>
#include <expected>

#include <orv/base/io_error.hpp>
#include <orv/platform/process.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform::windows {

// The size of each pipe's buffer, and of one read from it.
inline constexpr DWORD kPipeBuffer = 65536;

// The handles the child gets as its standard streams (inheritable), and the parent's ends.
struct StdioPlan {
    std::array<OwnedHandle, 3> childs;  // closed in the parent once the child has started
    OwnedHandle input;                  // the parent's ends
    OwnedHandle output;
    OwnedHandle error;
};

std::expected<StdioPlan, base::IoError> plan_stdio(const LaunchSpec& launch);

}  // namespace orv::platform::windows
