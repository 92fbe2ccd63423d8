/*
 * Runs one thread per watched child that waits for either the finish notice or the limit,
 * whichever comes first, and ends the process tree in the second case.
 */
#include "common/git/watchdog.hpp"

#include <functional>
#include <system_error>

#include "base/fatal.hpp"

namespace orv::git {

Watchdog::Watchdog(const platform::Child& child, std::chrono::milliseconds limit) {
    try {
        thread_ = std::thread(&Watchdog::watch, this, std::cref(child), limit);
    } catch (const std::system_error& error) {
        base::raise_fatal("failed to spawn thread", error.what());
    }
}

Watchdog::~Watchdog() {
    finish();
}

bool Watchdog::finish() {
    if (!thread_.joinable()) {
        return fired_;
    }
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    return fired_;
}

void Watchdog::watch(const platform::Child& child, std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; })) {
            return;
        }
    }
    // The lock is already released here, so finish() can set done_ and go on to its join while the
    // process tree is being ended.
    fired_ = true;
    platform::end_process_tree(child);
}

}  // namespace orv::git
