#include <orv/sync/background.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/run_stop.hpp>
#include <orv/sync/set_aside.hpp>
#include <orv/sync/sync.hpp>

namespace orv::sync {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct BackgroundSync::State {
    BackgroundOptions options;
    std::mutex mutex;
    std::condition_variable wake;  // something asked for, or the stop
    std::condition_variable idle;  // nothing left to sync
    std::set<std::string> asked;   // to sync at the next turn
    // To ask for again at a time: an agent set aside until its retry, one whose writer was busy.
    std::map<std::string, Clock::time_point> later;
    bool unpushed = false;  // every branch with commits origin lacks, at the next turn
    bool busy = false;      // a sync is under way
    bool stopping = false;
    platform::RunStop stop;
};

namespace {

using State = BackgroundSync::State;

// How long an agent whose writer was busy waits before its branch is tried again.
constexpr auto kBusyAgentPause = 1s;

// The steady clock's moment for an RFC 3339 instant; now when it names none.
Clock::time_point steady_at(std::string_view instant) {
    const auto at = git::parse_rfc3339(instant);
    if (!at) {
        return Clock::now();
    }
    const auto wait =
        *at - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return Clock::now() + std::max(std::chrono::seconds(0), wait);
}

// Moves the agents whose time has come from `later` to `asked`; the earliest time still ahead.
std::optional<Clock::time_point> release_due(State& state) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = state.later.begin(); it != state.later.end();) {
        if (it->second <= now) {
            state.asked.insert(it->first);
            it = state.later.erase(it);
        } else {
            next = next ? std::min(*next, it->second) : it->second;
            ++it;
        }
    }
    return next;
}

void wait_for_work(State& state, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const std::optional<Clock::time_point> next = release_due(state);
        if (state.stopping || !state.asked.empty() || state.unpushed) {
            return;
        }
        state.busy = false;
        state.idle.notify_all();
        if (next) {
            state.wake.wait_until(lock, *next);
        } else {
            state.wake.wait(lock);
        }
    }
}

// The agents asked for, less those set aside whose own retry time has not come (asked for again
// then).
std::vector<std::string> take_asked(State& state, bool& unpushed) {
    std::vector<std::string> agents(state.asked.begin(), state.asked.end());
    state.asked.clear();
    unpushed = std::exchange(state.unpushed, false);
    return agents;
}

void run(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    const owlery::ThreadHome home(state.options.home);
    const platform::RunStopScope runs(state.stop);
    std::unique_lock lock(state.mutex);
    if (state.options.whole_home) {
        state.unpushed = true;
    }
    while (true) {
        wait_for_work(state, lock);
        if (state.stopping) {
            return;
        }
        state.busy = true;
        lock.unlock();
        const owlery::SyncSettings settings = owlery::load_sync_settings();
        lock.lock();
        if (settings.state != owlery::SyncState::Enabled) {
            // Nothing to do until sync is on again; the branches keep their commits for then.
            state.asked.clear();
            state.unpushed = false;
            continue;
        }
        if (settings.next_retry_after_ts && !retry_is_due(*settings.next_retry_after_ts)) {
            // The home backs off: wait for the window's end (or the stop), then try again,
            // every branch with commits origin lacks included for a watch of the whole home.
            const std::string& retry = *settings.next_retry_after_ts;
            const Clock::time_point until =
                std::min(steady_at(retry), Clock::now() + state.options.backoff_recheck);
            state.wake.wait_until(lock, until,
                                  [&] { return state.stopping || retry_is_due(retry); });
            if (state.options.whole_home) {
                state.unpushed = true;
            }
            continue;
        }
        bool unpushed = false;
        std::vector<std::string> agents = take_asked(state, unpushed);
        lock.unlock();
        if (unpushed) {
            for (std::string& agent : unpushed_agents()) {
                agents.push_back(std::move(agent));
            }
            std::sort(agents.begin(), agents.end());
            agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
        }
        const owlery::Layout layout = owlery::home_layout();
        std::vector<std::string> due;
        std::map<std::string, Clock::time_point> aside;
        for (std::string& agent : agents) {
            const auto record = set_aside_record(layout.agent(agent));
            if (record && holds_back(*record)) {
                aside[agent] = steady_at(record->next_retry_after_ts);
            } else {
                due.push_back(std::move(agent));
            }
        }
        BatchReport report = sync_many(due, settings, state.options.hold_patience);
        lock.lock();
        if (state.stopping) {
            return;
        }
        for (const auto& [agent, at] : aside) {
            state.later[agent] = at;
        }
        for (const AgentSynced& synced : report.agents) {
            if (synced.report.deferred) {
                state.later[synced.agent] = Clock::now() + kBusyAgentPause;
            } else if (synced.report.set_aside) {
                if (const auto record = set_aside_record(layout.agent(synced.agent))) {
                    state.later[synced.agent] = steady_at(record->next_retry_after_ts);
                }
            } else if (synced.report.error) {
                // Pushed again once the back-off window the failure opened ends (never at once:
                // a failure that opened none must not make the thread spin).
                state.later[synced.agent] = Clock::now() + kBusyAgentPause;
            }
        }
        if (state.options.told && !report.agents.empty()) {
            lock.unlock();
            state.options.told(report);
            lock.lock();
        }
    }
}

}  // namespace

BackgroundSync::BackgroundSync(BackgroundOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    thread_ = std::thread([shared = state_] { run(shared); });
}

BackgroundSync::~BackgroundSync() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stop.stop();
    state_->wake.notify_all();
    thread_.join();
}

void BackgroundSync::request(const std::string& agent) {
    {
        std::lock_guard lock(state_->mutex);
        state_->asked.insert(agent);
        state_->later.erase(agent);
    }
    state_->wake.notify_all();
}

void BackgroundSync::request_unpushed() {
    {
        std::lock_guard lock(state_->mutex);
        state_->unpushed = true;
    }
    state_->wake.notify_all();
}

bool BackgroundSync::wait_idle(std::chrono::milliseconds patience) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, patience, [&] {
        return !state_->busy && state_->asked.empty() && !state_->unpushed;
    });
}

}  // namespace orv::sync
