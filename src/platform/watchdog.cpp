#include <orv/platform/watchdog.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <orv/base/fatal.hpp>

namespace orv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Every watched child of the process and the one thread that ends those whose limit expires.
class WatchList {
  public:
    void add(Watchdog::Watch& watch) {
        std::lock_guard lock(mutex_);
        start_thread_once();
        if (watch.stop != nullptr && watch.stop->stopped()) {
            watch.deadline = Clock::now();
        }
        const bool earliest = std::all_of(watches_.begin(), watches_.end(), [&](const auto* other) {
            return watch.deadline < other->deadline;
        });
        watches_.push_back(&watch);
        watch.watched = true;
        if (earliest) {
            wake_.notify_one();  // the thread sleeps until a later deadline
        }
    }

    // Every run tied to `stop` ends now, as if its limit had passed.
    void cut_short(const RunStop& stop) {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (Watchdog::Watch* watch : watches_) {
            if (watch->stop == &stop) {
                watch->deadline = now;
            }
        }
        wake_.notify_one();
    }

    bool remove(Watchdog::Watch& watch) {
        std::lock_guard lock(mutex_);
        if (watch.watched) {
            std::erase(watches_, &watch);
            watch.watched = false;
        }
        return watch.fired;
    }

  private:
    void start_thread_once() {
        if (started_) {
            return;
        }
        try {
            std::thread(&WatchList::run, this).detach();
        } catch (const std::system_error& error) {
            base::raise_fatal("failed to spawn thread", error.what());
        }
        started_ = true;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (watches_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto earliest = std::min_element(
                watches_.begin(), watches_.end(),
                [](const auto* a, const auto* b) { return a->deadline < b->deadline; });
            const Clock::time_point deadline = (*earliest)->deadline;
            if (Clock::now() < deadline) {
                wake_.wait_until(lock, deadline);
                continue;
            }
            // Under the lock: the owner cannot take the child off the list (and reap it) while
            // it is being ended.
            Watchdog::Watch& expired = **earliest;
            watches_.erase(earliest);
            expired.watched = false;
            expired.fired = true;
            end_process_tree(*expired.child);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Watchdog::Watch*> watches_;
    bool started_ = false;
};

// Never destroyed: its thread waits on it for as long as the process lives.
WatchList& watch_list() {
    static WatchList* const list = new WatchList;
    return *list;
}

thread_local const RunStop* thread_stop = nullptr;

}  // namespace

void RunStop::stop() {
    stopped_.store(true, std::memory_order_release);
    watch_list().cut_short(*this);
}

RunStopScope::RunStopScope(const RunStop& stop) : replaced_(thread_stop) {
    thread_stop = &stop;
}

RunStopScope::~RunStopScope() {
    thread_stop = replaced_;
}

const RunStop* current_run_stop() {
    return thread_stop;
}

bool runs_stopped_here() {
    return thread_stop != nullptr && thread_stop->stopped();
}

Watchdog::Watchdog(const Child& child, std::chrono::milliseconds limit) {
    watch_.child = &child;
    watch_.stop = thread_stop;
    // A run started once its thread's stop was asked for ends at once. (The check and the stop's
    // own pass over the list are both under the list's lock, so no run slips between them.)
    watch_.deadline = Clock::now() + limit;
    watch_list().add(watch_);
}

Watchdog::~Watchdog() {
    finish();
}

bool Watchdog::finish() {
    return watch_list().remove(watch_);
}

}  // namespace orv::platform
