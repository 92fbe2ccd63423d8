#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>

#include <orv/base/io_error.hpp>

// The exchange with a running child, as both backends run it: its input fed and both outputs
// drained in one loop, so that a child that writes before it has read all of its input cannot
// deadlock with us, until all three are closed or the child's descendants have had their grace.
// What differs between the systems (how to wait for several pipes and the child's exit at once,
// how a write or a read is done) is the backend's Streams; this loop is the rest. Internal to
// src/platform/.
namespace orv::platform::detail {

using SteadyClock = std::chrono::steady_clock;

// How long the outputs are still read after the child itself has exited. A descendant that left
// the child's process group or job (a daemonised credential or connection helper) may hold them
// open for as long as it lives; its output is not ours to wait for.
inline constexpr std::chrono::milliseconds kDescendantGrace{100};

// What one wait of a backend's Streams saw.
enum class Seen { Progress, ChildExited };

// The time left until `deadline`, never below zero; nothing when there is no deadline.
inline std::optional<std::chrono::milliseconds> time_left(
    std::optional<SteadyClock::time_point> deadline) {
    if (!deadline) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Streams gives:
//   bool all_closed() const        the input and both outputs are closed
//   void close_input()             nobody reads the input any more
//   void close_outputs()           what is still unread is dropped
//   std::expected<Seen, base::IoError> wait_and_transfer(std::optional<SteadyClock::time_point>)
//                                  waits until a stream can move or the child exits (or the
//                                  deadline passes), moves what it can, and says whether the
//                                  child was seen exiting (once)
template <class Streams>
std::expected<void, base::IoError> exchange_until_grace(Streams& streams) {
    std::optional<SteadyClock::time_point> grace_deadline;
    for (;;) {
        if (streams.all_closed()) {
            return {};
        }
        if (grace_deadline && SteadyClock::now() >= *grace_deadline) {
            streams.close_outputs();
            return {};
        }
        auto seen = streams.wait_and_transfer(grace_deadline);
        if (!seen) {
            return std::unexpected(seen.error());
        }
        if (*seen == Seen::ChildExited && !grace_deadline) {
            // The child is gone: nobody reads its input any more, and what its descendants still
            // write is read only for a moment longer.
            streams.close_input();
            grace_deadline = SteadyClock::now() + kDescendantGrace;
        }
    }
}

}  // namespace orv::platform::detail
