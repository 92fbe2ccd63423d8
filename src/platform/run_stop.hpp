#pragma once

#include <atomic>

// Ending one thread's runs at once, from another thread: what a program that syncs in the
// background needs to stop now instead of after the limit of a push that hangs. A thread that
// holds a RunStopScope ties every run under a time limit it starts meanwhile (limited_run.hpp,
// and so every git run) to the stop; RunStop::stop() ends those under way as their limit would
// (the run reads as timed out) and every later one as soon as it starts. The thread's own code
// asks runs_stopped_here() before it records what the runs told it: a run ended this way says
// nothing about the remote.
namespace orv::platform {

class RunStop {
  public:
    RunStop() = default;
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> stopped_{false};
};

// While it lives, the runs this thread starts are tied to `stop` (the one it replaced comes back
// when it ends). The stop must outlive the scope.
class RunStopScope {
  public:
    explicit RunStopScope(const RunStop& stop);
    ~RunStopScope();
    RunStopScope(const RunStopScope&) = delete;
    RunStopScope& operator=(const RunStopScope&) = delete;

  private:
    const RunStop* replaced_;
};

// The stop this thread's runs are tied to, if any.
const RunStop* current_run_stop();
// Whether this thread's runs are tied to a stop that has been asked for.
bool runs_stopped_here();

}  // namespace orv::platform
