#pragma once

// The watch module: an agent's files committed and synced without a call of the agent's own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <orv/sync/batch.hpp>
#include <orv/watch/changes.hpp>

// One long-running watch per home: the operating system tells it where files change (inotify on
// Linux, ReadDirectoryChangesW on Windows: platform/file_watch.hpp); after an agent's files have
// been quiet for a while it commits all their changes of that while in one commit, through the
// library's own payload commit (its stamp, identity, locks and repairs), and hands the branch to
// a sync in the background (sync/background.hpp), which pushes every agent with new commits in
// one push. A commit never waits for the network.
namespace orv::watch {

struct WatchOptions {
    std::vector<std::string> agents;  // empty: every agent of the home, new ones as they come
    // An agent's files are committed once none has changed for this long...
    std::chrono::milliseconds quiet_period{2000};
    // ... or this long after the first change, when they keep changing.
    std::chrono::milliseconds max_delay{60000};
    // A file in each worktree (relative to it) whose text, when there, is the next commit's
    // message; it is never committed itself, and is removed once used. Empty: none.
    std::string message_file;
    // How often an agent is looked at whose directories cannot all be watched (the system's
    // limit of watches is reached).
    std::chrono::milliseconds scan_interval{10000};
    // At most this many directories watched (the system's limit aside).
    std::size_t watch_budget = static_cast<std::size_t>(-1);
    // Commits made side by side, each of another agent.
    std::size_t committers = 4;
    // While the home's sync backs off, how often its record is read again (another process's
    // success ends the window).
    std::chrono::milliseconds backoff_recheck{5000};
};

// What the watch tells as it goes, on one of its threads (one at a time).
struct Started {
    std::size_t agents = 0;
    bool every_agent = true;
};
struct Committed {
    std::string agent;
    std::string commit;   // the new commit's id
    std::string message;  // its first line
    std::size_t files = 0;
};
struct CommitFailed {
    std::string agent;
    std::string message;
};
struct Synced {
    sync::BatchReport report;
};
struct Notice {
    std::string text;  // something a person should know (a limit reached, an agent gone)
};
using WatchEvent = std::variant<Started, Committed, CommitFailed, Synced, Notice>;
using WatchTold = std::function<void(const WatchEvent&)>;

// Ends a run_watch from another thread, or from a signal handler (request() is safe there).
class WatchStop {
  public:
    void request();
    bool requested() const { return requested_.load(); }

    // For run_watch: what request() wakes.
    void attach(void (*wake)(void*), void* target);
    void detach();

  private:
    std::atomic<bool> requested_{false};
    std::atomic<void (*)(void*)> wake_{nullptr};
    std::atomic<void*> target_{nullptr};
};

// Why the watch did not run (or stopped).
struct WatchError {
    std::string message;
};

// Runs the watch on the home (the one home_dir names, for the whole run) until `stop` is
// requested: then the commits under way are finished, the sync under way is ended (recording
// nothing; what it had not pushed waits for the next sync) and the call returns. Takes the home's
// watch (record.hpp) first: a second watch of the same home is refused. On start, every agent's
// changes since its last commit (made while no watch ran) are committed first.
std::expected<void, WatchError> run_watch(const WatchOptions& options, const WatchTold& told,
                                          WatchStop& stop);

}  // namespace orv::watch
