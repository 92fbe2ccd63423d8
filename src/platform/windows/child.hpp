#pragma once

// A started child as the Windows backend holds it, shared by the files that start it
// (process.cpp), feed and drain it (exchange.cpp) and end it (job.cpp). Internal to
// src/platform/windows/.

#include <expected>
#include <optional>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/platform/exchange.hpp>
#include <orv/platform/process.hpp>
#include <orv/platform/windows/win.hpp>

namespace orv::platform {

struct Child::Native {
    windows::OwnedHandle process;
    // Every process the child starts joins its job, so the job is what ends "the child and all it
    // started"; closing the last handle to it ends them too (job.hpp). Empty when the system
    // would not put the child in a job (see start_process).
    windows::OwnedHandle job;
    DWORD pid = 0;
    windows::OwnedHandle input;  // our ends of the child's pipes; empty when not a pipe or closed
    windows::OwnedHandle output;
    windows::OwnedHandle error;
    bool exited = false;  // seen exiting by wait_for_exit

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();
};

namespace windows {

using detail::SteadyClock;

// A wait's limit in the form the wait functions take: INFINITE without a deadline.
inline DWORD wait_timeout(std::optional<SteadyClock::time_point> deadline) {
    const auto left = detail::time_left(deadline);
    return left ? static_cast<DWORD>(left->count()) : INFINITE;
}

// Feeds `input` to the child and drains both outputs into `finished` until they are closed or the
// child's descendants have had their grace (exchange.hpp). The input is closed once written, or
// dropped when the child stops reading.
std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished);

}  // namespace windows

}  // namespace orv::platform
