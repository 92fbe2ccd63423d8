#include <orv/sync/housekeeping.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include <orv/git/ref_files.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::hours kHousekeepingInterval{24};

// When the last housekeeping ran; its time is the file's.
fs::path record_path(const owlery::Layout& layout) {
    return owlery::ensure_tracked_dir(layout).housekeeping_record();
}

bool is_due(const owlery::Layout& layout) {
    const auto last = platform::modification_time(record_path(layout));
    if (!last) {
        return true;
    }
    const auto now = std::chrono::system_clock::now();
    // A time in the future (a clock set back) counts as due: waiting for it could take years.
    return *last > now || now - *last >= kHousekeepingInterval;
}

std::expected<void, git::GitError> run_gc(const owlery::Layout& layout,
                                          std::chrono::milliseconds limit) {
    // After the library's own "gc.auto=0": git's default threshold, and no detaching (a detached
    // gc would outlive its limit and the library).
    const auto ran = git::run_git({.place = git::Place::Bare,
                                   .dir = layout.seed(),
                                   .args = {"-c", "gc.auto=6700", "-c", "gc.autoPackLimit=50", "-c",
                                            "gc.autoDetach=false", "gc", "--auto", "--quiet"},
                                   .limit = limit});
    (void)platform::write_file(record_path(layout), "");
    if (!ran) {
        return std::unexpected(ran.error());
    }
    return {};
}

// It takes packed-refs.lock and, for each loose ref it removes, that ref's lock: marked, so that
// what a pack cut off with the library's process leaves is removed by the next call. Another
// writer's ref that changes meanwhile stays loose with its new value (git checks each before it
// removes it). A pack ended at its limit leaves packed-refs.lock, which would make every later
// pack (and every deletion of a ref) wait and fail: one that was not there before is the run's.
std::expected<void, git::GitError> run_pack_refs(const owlery::Layout& layout,
                                                 std::chrono::milliseconds limit) {
    const fs::path lock = layout.seed() / "packed-refs.lock";
    const bool locked_before = platform::entry_exists(lock);
    const auto ran = git::run_git({.place = git::Place::Bare,
                                   .dir = layout.seed(),
                                   .args = {"pack-refs", "--all"},
                                   .limit = limit,
                                   .takes_locks = true});
    if (!ran) {
        if (std::holds_alternative<git::TimedOut>(ran.error()) && !locked_before) {
            std::error_code ignored;
            fs::remove(lock, ignored);
        }
        return std::unexpected(ran.error());
    }
    return {};
}

}  // namespace

std::expected<void, git::GitError> housekeep(std::chrono::milliseconds limit) {
    const owlery::Layout layout = owlery::home_layout();
    auto lock = owlery::lock_repository(layout, limit);
    if (!lock) {
        return std::unexpected(git::WaitFailed{lock.error()});
    }
    auto collected = run_gc(layout, limit);
    auto packed = run_pack_refs(layout, limit);
    return collected ? packed : collected;
}

void housekeep_if_due() {
    const owlery::Layout layout = owlery::home_layout();
    if (!is_due(layout)) {
        return;
    }
    // Another writer's repository-wide step is under way: housekeeping can wait for the next sync.
    auto lock = owlery::lock_repository(layout, 0ms);
    if (!lock || !is_due(layout)) {
        return;
    }
    (void)run_gc(layout, git::limits::kHousekeeping);
    pack_refs_if_many_loose(layout);
}

void pack_refs_if_many_loose(const owlery::Layout& layout) {
    // The refs that grow with the home: the branches, and origin's copies of them that each push
    // writes.
    const fs::path refs = layout.seed() / "refs";
    const fs::path growing[] = {refs / "heads", refs / "remotes" / "origin"};
    if (git::loose_refs_up_to(growing, kLooseRefsWorthPacking) < kLooseRefsWorthPacking) {
        return;
    }
    auto lock = owlery::lock_repository(layout, 0ms);
    if (!lock) {
        return;
    }
    (void)run_pack_refs(layout, git::limits::kPackRefs);
}

}  // namespace orv::sync
