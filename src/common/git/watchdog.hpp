#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../platform/process.hpp"

namespace orv::git {

// Ends a child's process tree unless told in time that the child is done. The watching thread
// sleeps on a condition variable, so it costs nothing while the child runs and wakes the moment
// it is told.
//
// The child must outlive the watchdog: until the watchdog is finished (its thread joined) it may
// still end the child, which is only safe while the child is unreaped.
class Watchdog {
  public:
    // Starts watching at once. Throws base::FatalError when no thread can be started; the child
    // stays with its owner, whose Child ends and reaps it.
    Watchdog(const platform::Child& child, std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Tells the watchdog the child is done and waits for its thread to end. True when the limit
    // had already expired and the child was ended. Later calls return the same answer.
    bool finish();

  private:
    void watch(const platform::Child& child, std::chrono::milliseconds limit);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // the one-shot notice, guarded by mutex_
    // Written only by the watching thread and read only after it was joined.
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace orv::git
