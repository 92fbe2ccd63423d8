#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/platform/process.hpp>

namespace orv::platform {

// One child run under a time limit: what waiting for it gave, and whether the limit ended it.
struct LimitedRun {
    std::expected<Finished, base::IoError> finished;
    bool timed_out = false;
};

// Starts the program, feeds it `input` (when its standard input is a pipe) and waits for it,
// while a watchdog ends its process tree once `limit` has passed. The limit covers the whole run,
// the input included. The order inside is what keeps the kill safe: the watchdog is joined before
// the child is reaped, so it can never reach a process that took over the child's id. The error
// is the start failure; nothing runs then.
std::expected<LimitedRun, base::IoError> run_limited(const LaunchSpec& launch,
                                                     std::string_view input,
                                                     std::chrono::milliseconds limit);

}  // namespace orv::platform
