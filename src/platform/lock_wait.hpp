#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <system_error>
#include <thread>

#include <orv/base/io_error.hpp>

// The wait shared by the platforms' lock_file: neither flock nor LockFileEx can wait with a
// limit, so a lock held by someone else is asked for again after a pause that grows from 1 ms to
// 25 ms. Short waits stay short; long ones cost little.
namespace orv::platform::detail {

// One try at a lock: the lock, an error that waiting cannot mend, or nothing while the lock is
// held elsewhere.
template <class Lock>
using LockAttempt = std::optional<std::expected<Lock, base::IoError>>;

// Calls `try_once` until it gives an outcome (the lock, or an error that waiting cannot mend),
// pausing between calls that give nothing (the lock is held elsewhere). When `patience` runs out
// first, the outcome is std::errc::timed_out.
template <class Lock, class TryOnce>
std::expected<Lock, base::IoError> wait_for_lock(std::chrono::milliseconds patience,
                                                 TryOnce try_once) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (LockAttempt<Lock> outcome = try_once()) {
            return std::move(*outcome);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::unexpected(base::io_error_from(std::make_error_code(std::errc::timed_out)));
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

}  // namespace orv::platform::detail
