#include <orv/watch/watch.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <orv/base/utf8.hpp>
#include <orv/ops/commit.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/file_watch.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/background.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/watch/record.hpp>

namespace orv::watch {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The pause before a failed commit is tried again: doubled with each failure in a row, up to the
// longest.
constexpr std::chrono::milliseconds kFirstRetryPause{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{60000};

// A message file longer than this is not a message.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

struct AgentState {
    fs::path worktree;
    std::optional<Clock::time_point> first_change;  // of the changes not committed yet
    Clock::time_point last_change{};
    bool committing = false;
    bool scanned = false;  // some of its directories cannot be watched: looked at regularly
    Clock::time_point next_scan{};
    Seen seen;
    // After a commit that failed: tried again then, not before (a writer that has stopped brings
    // no notice to try again on), the pause growing with each failure in a row.
    std::optional<Clock::time_point> retry_at;
    unsigned failures = 0;
};

struct Job {
    std::string agent;
    fs::path worktree;
    bool force = false;  // the changes waited the longest delay: committed as they are
    Seen seen;
    Clock::time_point first_change{};
};

struct JobDone {
    std::string agent;
    bool still_writing = false;  // files that were being written wait for another look
    bool gone = false;           // the worktree is not there any more
    bool failed = false;         // the commit failed: the changes are still to commit
    Seen seen;
    Clock::time_point first_change{};  // of the files still being written
};

// The worktree's message file, when it holds a message.
std::optional<std::string> message_from_file(const fs::path& file) {
    auto text = platform::read_regular_file(file, kMaxMessageBytes);
    if (!text || base::trim(*text).empty()) {
        return std::nullopt;
    }
    return std::string(base::trim(base::decode_utf8_lossy(*text)));
}

// The changes of one agent committed as one commit: what settled, or all with `force`.
JobDone commit_changes(const WatchOptions& options, Job job, sync::BackgroundSync& background,
                       const WatchTold& told, std::mutex& telling) {
    JobDone done{job.agent, false, false, false, std::move(job.seen), job.first_change};
    const auto tell = [&](const WatchEvent& event) {
        std::lock_guard lock(telling);
        told(event);
    };
    if (!platform::entry_exists(job.worktree / ".git")) {
        done.gone = true;
        return done;
    }
    std::vector<std::string> skipped = {std::string(owlery::kAgentInfoName)};
    if (!options.message_file.empty()) {
        skipped.push_back(options.message_file);
    }
    auto changes = worktree_changes(job.worktree, skipped);
    if (!changes) {
        tell(CommitFailed{job.agent, "cannot tell what changed: " + git::message(changes.error())});
        done.failed = true;
        return done;
    }
    // A directory git lists whole (a repository of its own inside the worktree) is not a file.
    std::erase_if(*changes, [](const Change& change) { return change.path.ends_with('/'); });
    Settled split = split_settled(job.worktree, *changes, done.seen,
                                  std::chrono::system_clock::now(), options.quiet_period);
    // One commit holds all of the period's changes: while any file is still being written,
    // nothing is committed (a rename's two halves, a file and the index that names it, stay
    // together), until the longest delay commits them as they are.
    if (!job.force && !split.writing.empty()) {
        done.still_writing = true;
        return done;
    }
    const std::vector<Change>& to_commit = *changes;
    if (to_commit.empty()) {
        return done;
    }
    const fs::path message_path =
        options.message_file.empty()
            ? fs::path()
            : job.worktree / platform::path_from_utf8(options.message_file);
    const std::optional<std::string> written_message =
        message_path.empty() ? std::nullopt : message_from_file(message_path);
    const std::string message = written_message.value_or(describe_changes(to_commit));
    std::vector<std::string> paths;
    for (const Change& change : to_commit) {
        paths.push_back(change.path);
    }
    // A file written again after this look may have been staged half-written: then nothing is
    // committed, and the agent is looked at again after another quiet period.
    bool written_meanwhile = false;
    const tracked::StagedCheckScope recheck([&] {
        if (job.force) {
            return true;
        }
        for (const std::string& path : paths) {
            const auto now = platform::file_version(job.worktree / platform::path_from_utf8(path));
            const auto looked = done.seen.find(path);
            const bool same = looked == done.seen.end() ? !now : (now && *now == looked->second);
            if (!same) {
                written_meanwhile = true;
                return false;
            }
        }
        return true;
    });
    auto committed = ops::commit_syncing_later(job.agent, paths, message, background);
    if (written_meanwhile) {
        done.still_writing = true;
        return done;
    }
    if (!committed) {
        tell(CommitFailed{job.agent, tracked::message(committed.error())});
        done.failed = true;
        return done;
    }
    if (!committed->commit) {
        return done;
    }
    if (written_message && message_from_file(message_path) == written_message) {
        std::error_code ignored;
        fs::remove(message_path, ignored);  // used: the next commit says its own
    }
    const std::string first_line = message.substr(0, message.find('\n'));
    tell(Committed{job.agent, *committed->commit, first_line, paths.size()});
    return done;
}

// The commits, a few side by side, each of another agent; their results go back to the loop.
class Committers {
  public:
    Committers(const WatchOptions& options, sync::BackgroundSync& background, const WatchTold& told,
               platform::FileWatcher& watcher)
        : options_(options), background_(background), told_(told), watcher_(watcher) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, options.committers); ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    // Finishes the commits under way; those not begun are dropped (the next start finds them).
    ~Committers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    void add(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    std::vector<JobDone> take_done() {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            JobDone done = commit_changes(options_, std::move(job), background_, told_, telling_);
            lock.lock();
            done_.push_back(std::move(done));
            watcher_.wake();
        }
    }

    const WatchOptions& options_;
    sync::BackgroundSync& background_;
    const WatchTold& told_;
    platform::FileWatcher& watcher_;
    std::mutex mutex_;
    std::mutex telling_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::vector<JobDone> done_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The agents of the home that have a worktree, by id.
std::vector<std::string> agents_with_worktrees(const owlery::Layout& layout) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(layout.agents(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = platform::path_to_utf8_lossy(it->path().filename());
        if (tracked::agent_id(name) && platform::entry_exists(it->path() / ".git")) {
            ids.push_back(name);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string first_component(const fs::path& relative) {
    return relative.empty() ? std::string() : platform::path_to_utf8_lossy(*relative.begin());
}

}  // namespace

void WatchStop::request() {
    requested_.store(true);
    if (auto* wake = wake_.load()) {
        wake(target_.load());
    }
}

void WatchStop::attach(void (*wake)(void*), void* target) {
    target_.store(target);
    wake_.store(wake);
}

void WatchStop::detach() {
    wake_.store(nullptr);
    target_.store(nullptr);
}

std::expected<void, WatchError> run_watch(const WatchOptions& options, const WatchTold& told,
                                          WatchStop& stop) {
    const owlery::Layout layout = owlery::ensure_tracked_dir(owlery::home_layout());
    for (const std::string& id : options.agents) {
        if (auto checked = tracked::agent_id(id); !checked) {
            return std::unexpected(WatchError{tracked::message(checked.error())});
        }
        if (!platform::entry_exists(layout.agent(id) / ".git")) {
            return std::unexpected(WatchError{"no agent " + id});
        }
    }
    auto claim = claim_watch(options.agents);
    if (!claim) {
        return std::unexpected(WatchError{message(claim.error())});
    }
    auto opened = platform::open_file_watcher(options.watch_budget);
    if (!opened) {
        return std::unexpected(
            WatchError{"cannot hear of changes to files: " + opened.error().message()});
    }
    platform::FileWatcher& watcher = *opened;
    stop.attach([](void* target) { static_cast<platform::FileWatcher*>(target)->wake(); },
                &watcher);
    struct Detach {
        WatchStop& stop;
        ~Detach() { stop.detach(); }
    } detach{stop};

    const bool every_agent = options.agents.empty();
    std::map<std::string, AgentState> agents;
    std::map<std::size_t, std::string> tree_agent;  // the tree of a named agent
    // Whatever changed while no watch ran is looked at at once; an agent made while the watch
    // runs, once its worktree has been quiet for a while (its checkout is still being written).
    const auto add_agent = [&](const std::string& id, bool at_once) {
        AgentState& state = agents[id];
        state.worktree = layout.agent(id);
        state.first_change = Clock::now();
        state.last_change = Clock::now() - (at_once ? options.quiet_period : Clock::duration(0));
    };
    const auto scan_instead = [&](const std::string& id) {
        const auto found = agents.find(id);
        if (found == agents.end() || found->second.scanned) {
            return;
        }
        found->second.scanned = true;
        found->second.next_scan = Clock::now();
        told(Notice{"some directories of " + id +
                    " cannot be watched (the system's limit of "
                    "watches is reached" +
                    platform::watch_limit_hint() +
                    "); its files are "
                    "looked at every " +
                    std::to_string(options.scan_interval.count() / 1000) + " s instead"});
    };
    if (every_agent) {
        for (const std::string& id : agents_with_worktrees(layout)) {
            add_agent(id, true);
        }
        std::error_code ec;
        fs::create_directories(layout.agents(), ec);
        auto tree = watcher.watch_tree(layout.agents());
        if (!tree) {
            return std::unexpected(WatchError{"cannot watch " +
                                              platform::path_to_utf8_lossy(layout.agents()) + ": " +
                                              tree.error().message()});
        }
        for (const fs::path& lost : tree->unwatched) {
            const std::string id = first_component(lost);
            if (id.empty()) {
                for (auto& [each, state] : agents) {
                    scan_instead(each);
                }
            } else {
                scan_instead(id);
            }
        }
    } else {
        for (const std::string& id : options.agents) {
            add_agent(id, true);
            auto tree = watcher.watch_tree(layout.agent(id));
            if (!tree) {
                return std::unexpected(
                    WatchError{"cannot watch " + id + ": " + tree.error().message()});
            }
            tree_agent[tree->tree] = id;
            if (!tree->unwatched.empty()) {
                scan_instead(id);
            }
        }
    }

    sync::BackgroundOptions background_options;
    std::error_code absolute_ec;
    background_options.home = fs::absolute(owlery::home_dir(), absolute_ec);
    background_options.whole_home = every_agent;
    background_options.backoff_recheck = options.backoff_recheck;
    std::mutex telling;
    background_options.told = [&](const sync::BatchReport& report) {
        std::lock_guard lock(telling);
        told(Synced{report});
    };
    sync::BackgroundSync background(std::move(background_options));
    if (!every_agent) {
        for (const std::string& id : options.agents) {
            background.request(id);  // what earlier commits left unpushed
        }
    }
    const WatchTold told_in_turn = [&](const WatchEvent& event) {
        std::lock_guard lock(telling);
        told(event);
    };
    told_in_turn(Started{agents.size(), every_agent});
    Committers committers(options, background, told_in_turn, watcher);

    const auto changed = [&](const std::string& id) {
        auto found = agents.find(id);
        if (found == agents.end()) {
            if (!every_agent || !tracked::agent_id(id) ||
                !platform::entry_exists(layout.agent(id) / ".git")) {
                return;
            }
            add_agent(id, false);
            return;
        }
        AgentState& state = found->second;
        const Clock::time_point now = Clock::now();
        if (!state.first_change) {
            state.first_change = now;
        }
        state.last_change = now;
    };

    while (!stop.requested() && !platform::stop_requested()) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& [id, state] : agents) {
            if (state.scanned && now >= state.next_scan) {
                state.next_scan = now + options.scan_interval;
                if (!state.first_change) {
                    state.first_change = now - options.quiet_period;
                    state.last_change = now - options.quiet_period;
                }
            }
            if (state.scanned) {
                next = next ? std::min(*next, state.next_scan) : state.next_scan;
            }
            if (state.committing || !state.first_change) {
                continue;
            }
            if (state.retry_at && now < *state.retry_at) {
                next = next ? std::min(*next, *state.retry_at) : *state.retry_at;
                continue;
            }
            const Clock::time_point due = std::min(state.last_change + options.quiet_period,
                                                   *state.first_change + options.max_delay);
            if (due <= now) {
                const bool force = now >= *state.first_change + options.max_delay;
                state.committing = true;
                committers.add(Job{id, state.worktree, force, state.seen, *state.first_change});
                state.first_change.reset();
            } else {
                next = next ? std::min(*next, due) : due;
            }
        }
        std::optional<std::chrono::milliseconds> timeout;
        if (next) {
            timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()));
        }
        auto heard = watcher.wait(timeout);
        if (!heard) {
            return std::unexpected(
                WatchError{"cannot hear of changes to files: " + heard.error().message()});
        }
        for (const platform::FileChange& change : *heard) {
            if (change.kind == platform::ChangeKind::Overflow) {
                for (auto& [id, state] : agents) {
                    changed(id);
                }
                continue;
            }
            std::string id;
            if (every_agent) {
                id = first_component(change.path);
            } else if (const auto named = tree_agent.find(change.tree); named != tree_agent.end()) {
                id = named->second;
            }
            if (id.empty()) {
                continue;
            }
            if (change.kind == platform::ChangeKind::Unwatched) {
                scan_instead(id);
            }
            changed(id);
        }
        for (JobDone& done : committers.take_done()) {
            auto found = agents.find(done.agent);
            if (found == agents.end()) {
                continue;
            }
            AgentState& state = found->second;
            state.committing = false;
            state.seen = std::move(done.seen);
            if (done.gone) {
                told_in_turn(Notice{"agent " + done.agent + " is gone: no longer watched"});
                agents.erase(found);
                continue;
            }
            if (done.failed) {
                const auto pause = std::min<Clock::duration>(
                    kLongestRetryPause, kFirstRetryPause * (1u << std::min(state.failures, 6u)));
                ++state.failures;
                state.retry_at = Clock::now() + pause;
                state.first_change = state.first_change
                                         ? std::min(*state.first_change, done.first_change)
                                         : done.first_change;
                continue;
            }
            state.failures = 0;
            state.retry_at.reset();
            if (done.still_writing) {
                // Looked at again after another quiet period; the longest delay still counts
                // from the first change.
                state.first_change = state.first_change
                                         ? std::min(*state.first_change, done.first_change)
                                         : done.first_change;
                state.last_change = std::max(state.last_change, Clock::now());
            }
        }
    }
    return {};
}

}  // namespace orv::watch
