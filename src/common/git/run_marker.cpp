#include <orv/git/run_marker.hpp>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>
#include <orv/platform/process.hpp>

namespace orv::git {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = "orv-git-run";
// File times are coarse (a clock tick, or whole seconds on some file systems): a lock the run
// made may carry a time a little before its marker's, or a little after its kill.
constexpr auto kEarlySlack = std::chrono::seconds(2);
constexpr auto kLateSlack = std::chrono::seconds(1);
// How long what a dead process started may outlive it: the reaper ends it at once, but on a busy
// machine "at once" can take a moment.
constexpr auto kReaperPatience = std::chrono::seconds(2);

std::optional<fs::file_time_type> modified_at(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional(time);
}

}  // namespace

RunMarker::RunMarker(const fs::path& dir, std::chrono::milliseconds limit)
    : file_(dir / kMarkerName) {
    // Third line: the reaper of this process's children, whose end a later look waits for.
    (void)platform::write_file(file_, platform::own_process_identity() + "\n" +
                                          std::to_string(limit.count()) + "\n" +
                                          platform::children_reaper_identity().value_or("") + "\n");
}

RunMarker::~RunMarker() {
    std::error_code ignored;
    fs::remove(file_, ignored);
}

std::optional<DeadRun> dead_run(const fs::path& dir) {
    const fs::path marker = dir / kMarkerName;
    const auto text = platform::read_regular_file(marker, 4096);
    const auto started = modified_at(marker);
    if (!text || !started) {
        return std::nullopt;
    }
    const std::vector<std::string_view> lines = base::split(*text, '\n');
    const std::string identity(base::trim(lines.empty() ? std::string_view() : lines[0]));
    const std::int64_t pid = std::strtoll(identity.c_str(), nullptr, 10);
    if (platform::running_process_identity(pid) == identity) {
        return std::nullopt;  // still running: its runs are its own business
    }
    // What the run started may still be at work for the moment the reaper takes to end it; once
    // the reaper is gone, it has ended all of it.
    if (lines.size() > 2) {
        const std::string reaper(base::trim(lines[2]));
        const std::int64_t reaper_pid = std::strtoll(reaper.c_str(), nullptr, 10);
        const auto patience = std::chrono::steady_clock::now() + kReaperPatience;
        while (!reaper.empty() && platform::running_process_identity(reaper_pid) == reaper &&
               std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::chrono::milliseconds limit = limits::kLongestMarkedRun;
    if (lines.size() > 1) {
        const std::string limit_text(base::trim(lines[1]));
        char* end = nullptr;
        const long long value = std::strtoll(limit_text.c_str(), &end, 10);
        if (!limit_text.empty() && *end == '\0' && value >= 0 &&
            value <= limits::kLongestMarkedRun.count()) {
            limit = std::chrono::milliseconds(value);
        }
    }
    return DeadRun{*started, *started + limit};
}

void forget_dead_run(const fs::path& dir) {
    std::error_code ignored;
    fs::remove(dir / kMarkerName, ignored);
}

bool made_by(const DeadRun& run, const fs::path& lock) {
    const auto made = modified_at(lock);
    if (!made || *made < run.started - kEarlySlack || *made > run.ended_by + kLateSlack) {
        return false;
    }
    // The run's git may still hold it for a moment: it is ended by the reaper (see
    // platform/process.hpp) just after the library's process, which may have died only now.
    const auto patience = std::chrono::steady_clock::now() + kReaperPatience;
    while (platform::file_held_open(lock)) {
        if (std::chrono::steady_clock::now() >= patience) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool remove_lock_of_dead_run(const DeadRun& run, const fs::path& lock) {
    if (!platform::entry_exists(lock) || !made_by(run, lock)) {
        return false;
    }
    std::error_code ec;
    if (!fs::remove(lock, ec) || ec) {
        return false;
    }
    platform::write_stderr("tracked: removed " + platform::path_to_utf8_lossy(lock) +
                           " left by a git run whose process died\n");
    return true;
}

}  // namespace orv::git
