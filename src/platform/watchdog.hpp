#pragma once

#include <chrono>

#include <orv/platform/process.hpp>
#include <orv/platform/run_stop.hpp>

namespace orv::platform {

// Ends a child's process tree unless told in time that the child is done.
//
// One thread of the process watches every child of every run: it sleeps on a condition variable
// until the earliest limit, so it costs nothing while children run, and a run that ends in time
// only takes its child off the list, without waking anyone or starting a thread of its own. (A
// thread per run cost its start and, on a loaded machine, the wait for that thread to be scheduled
// once more before it could be joined.) The thread is started with the first watch and lives as
// long as the process.
//
// The child must outlive the watch: until finish() has returned, the watching thread may still
// end the child, which is only safe while the child is unreaped. The kill and the removal from the
// list happen under one lock, so once finish() returns, the child is never touched again.
class Watchdog {
  public:
    // Starts watching at once. Throws base::FatalError when the watching thread cannot be
    // started; the child stays with its owner, whose Child ends and reaps it.
    Watchdog(const Child& child, std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Takes the child off the watch. True when the limit had already expired and the child was
    // ended. Later calls return the same answer.
    bool finish();

    // One watched child, as the watching thread sees it (guarded by the watch list's lock).
    struct Watch {
        const Child* child = nullptr;
        std::chrono::steady_clock::time_point deadline;
        const RunStop* stop = nullptr;  // the stop of the thread that started the run, if any
        bool fired = false;
        bool watched = false;
    };

  private:
    Watch watch_;
};

}  // namespace orv::platform
