#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <orv/sync/batch.hpp>

// A sync that runs beside its caller, on a thread of its own: a commit asks for its agent's
// branch to be synced and returns at once; the thread pushes every branch asked for since its
// last push in one push (batch.hpp), with the same records and back-off as a sync after a commit.
// While the home's record backs off, nothing is pushed; when the window ends, every branch asked
// for (and, for a watch of the whole home, every branch with commits origin lacks) is pushed. An
// agent set aside (set_aside.hpp) waits for its own retry time; one whose writer is busy, for a
// moment. Nothing here blocks a commit: a commit only takes the agent's lock, which the sync holds
// only for the steps that change the worktree.
namespace orv::sync {

struct BackgroundOptions {
    // The home the thread works on (absolute), whatever ORV_HOME says meanwhile.
    std::filesystem::path home;
    // Hears each sync that ran, on the syncing thread; it must not call back into this object.
    std::function<void(const BatchReport&)> told;
    // A watch of the whole home: at the start and at the end of each back-off window, every
    // branch with commits origin lacks is pushed, not only those asked for.
    bool whole_home = false;
    // How long the steps that change a worktree wait for its agent's writer.
    std::chrono::milliseconds hold_patience{2000};
    // While the home backs off, how often its record is read again: another process's sync
    // that succeeded (or a person who enabled sync again) ends the window early.
    std::chrono::milliseconds backoff_recheck{5000};
};

class BackgroundSync {
  public:
    explicit BackgroundSync(BackgroundOptions options);
    // Stops at once: the sync under way is ended (its git runs as their limit would end them) and
    // records nothing; what was asked for and not yet synced waits for the next sync of the home.
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // The agent (a valid id) has commits to push.
    void request(const std::string& agent);
    // Every branch with commits origin lacks, at the next turn.
    void request_unpushed();
    // Waits until nothing asked for is left to sync (a back-off window holds what is asked for),
    // at most `patience`. True when nothing is left.
    bool wait_idle(std::chrono::milliseconds patience);

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orv::sync
