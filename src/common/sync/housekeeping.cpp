#include <orv/sync/housekeeping.hpp>

#include <filesystem>
#include <optional>

#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::hours kHousekeepingInterval{24};

// When the last housekeeping ran; its time is the file's.
fs::path record_path() {
    return owlery::ensure_tracked_dir(owlery::home_layout()).housekeeping_record();
}

bool is_due() {
    const auto last = platform::modification_time(record_path());
    if (!last) {
        return true;
    }
    const auto now = std::chrono::system_clock::now();
    // A time in the future (a clock set back) counts as due: waiting for it could take years.
    return *last > now || now - *last >= kHousekeepingInterval;
}

std::expected<void, git::GitError> run_gc(std::chrono::milliseconds limit) {
    // After the library's own "gc.auto=0": git's default threshold, and no detaching (a detached
    // gc would outlive its limit and the library).
    const auto ran = git::run_git({.place = git::Place::Bare,
                                   .dir = owlery::seed_repo_dir(),
                                   .args = {"-c", "gc.auto=6700", "-c", "gc.autoPackLimit=50", "-c",
                                            "gc.autoDetach=false", "gc", "--auto", "--quiet"},
                                   .limit = limit});
    (void)platform::write_file(record_path(), "");
    if (!ran) {
        return std::unexpected(ran.error());
    }
    return {};
}

}  // namespace

std::expected<void, git::GitError> housekeep(std::chrono::milliseconds limit) {
    auto lock = owlery::lock_repository(limit);
    if (!lock) {
        return std::unexpected(git::WaitFailed{lock.error()});
    }
    return run_gc(limit);
}

void housekeep_if_due() {
    if (!is_due()) {
        return;
    }
    // Another writer's repository-wide step is under way: housekeeping can wait for the next sync.
    auto lock = owlery::lock_repository(0ms);
    if (!lock || !is_due()) {
        return;
    }
    (void)run_gc(git::limits::kHousekeeping);
}

}  // namespace orv::sync
