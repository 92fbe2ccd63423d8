#pragma once

// The child's standard streams: pipes made close-on-exec, the null device, and which descriptor
// goes on 0, 1 and 2. Internal to src/platform/posix/.

#include <array>
#include <expected>

#include <orv/base/io_error.hpp>
#include <orv/platform/posix/fd.hpp>
#include <orv/platform/process.hpp>

namespace orv::platform::posix {

// `fd` moved above 0, 1 and 2 when it sits on one of them (possible when this process runs with a
// standard stream closed): the child's streams are placed on those numbers one after the other,
// and a descriptor of ours already there would be overwritten before its own turn.
std::expected<OwnedFd, base::IoError> above_stdio(OwnedFd fd);

// /dev/null, close-on-exec, above the standard streams.
std::expected<OwnedFd, base::IoError> open_null_device();

// The descriptors the child gets on 0, 1 and 2 (-1: left as inherited), and the parent's ends.
struct StdioPlan {
    std::array<int, 3> child_fds = {-1, -1, -1};
    std::array<OwnedFd, 3> child_ends;  // closed in the parent once the child has started
    OwnedFd null_device;
    OwnedFd input;  // the parent's ends
    OwnedFd output;
    OwnedFd error;
};

std::expected<StdioPlan, base::IoError> plan_stdio(const LaunchSpec& launch);

}  // namespace orv::platform::posix
