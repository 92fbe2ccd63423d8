#include <orv/platform/limited_run.hpp>

#include <orv/platform/watchdog.hpp>

namespace orv::platform {

std::expected<LimitedRun, base::IoError> run_limited(const LaunchSpec& launch,
                                                     std::string_view input,
                                                     std::chrono::milliseconds limit) {
    auto child = start_process(launch);
    if (!child) {
        return std::unexpected(child.error());
    }
    LimitedRun run;
    {
        Watchdog watchdog(*child, limit);
        run.finished = wait_for_exit(*child, input);
        run.timed_out = watchdog.finish();
    }
    // Only past this point may the child be reaped (when `child` goes out of scope).
    return run;
}

}  // namespace orv::platform
