#include "common/git/watchdog.hpp"

#include <system_error>

#include "common/base/fatal.hpp"

namespace orv::git {

Watchdog::Watchdog(platform::KillTarget target, std::chrono::milliseconds limit) {
    try {
        thread_ = std::thread(&Watchdog::watch, this, target, limit);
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

void Watchdog::watch(platform::KillTarget target, std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; })) {
            return;
        }
    }
    fired_ = true;
    platform::end_process_tree(target);
}

}  // namespace orv::git
