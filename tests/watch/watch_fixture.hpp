#pragma once

// A watch running on a thread of the test's, with quiet periods short enough for a test, in a
// home of its own with a bare remote beside it; what the watch tells is kept for the test to
// wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <orv/ops/commit.hpp>
#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/watch/watch.hpp>
#include "common/sync_fixtures.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::watch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The events a watch tells, kept in order, with a wait for one that fits.
class Told {
  public:
    void operator()(const WatchEvent& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    std::vector<WatchEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (a test's patience) until `fits` holds for the events so far.
    bool wait_for(const std::function<bool(const std::vector<WatchEvent>&)>& fits,
                  std::chrono::milliseconds patience = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return fits(events_); });
    }
    // The commits told for `agent`.
    std::vector<Committed> commits_of(const std::string& agent) const {
        std::vector<Committed> found;
        for (const WatchEvent& event : events()) {
            if (const auto* committed = std::get_if<Committed>(&event);
                committed && committed->agent == agent) {
                found.push_back(*committed);
            }
        }
        return found;
    }
    bool wait_for_commits(const std::string& agent, std::size_t count,
                          std::chrono::milliseconds patience = 20s) {
        return wait_for(
            [&](const std::vector<WatchEvent>& events) {
                std::size_t seen = 0;
                for (const WatchEvent& event : events) {
                    if (const auto* c = std::get_if<Committed>(&event); c && c->agent == agent) {
                        ++seen;
                    }
                }
                return seen >= count;
            },
            patience);
    }
    // Whether a sync told that `agent` was pushed.
    bool wait_for_push(const std::string& agent, std::chrono::milliseconds patience = 20s) {
        return wait_for(
            [&](const std::vector<WatchEvent>& events) {
                for (const WatchEvent& event : events) {
                    if (const auto* synced = std::get_if<Synced>(&event)) {
                        for (const sync::AgentSynced& one : synced->report.agents) {
                            if (one.agent == agent && !one.report.error && !one.report.deferred) {
                                return true;
                            }
                        }
                    }
                }
                return false;
            },
            patience);
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

// A watch on its own thread, stopped and joined at the end of the test.
class RunningWatch {
  public:
    RunningWatch(WatchOptions options) : options_(std::move(options)) {
        thread_ = std::thread([this] {
            result_ = run_watch(
                options_, [this](const WatchEvent& e) { told(e); }, stop_);
            ended_ = true;
        });
    }
    ~RunningWatch() { stop(); }
    void stop() {
        stop_.request();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool ended() const { return ended_; }
    const std::optional<std::expected<void, WatchError>>& result() const { return result_; }

    Told told;

  private:
    WatchOptions options_;
    WatchStop stop_;
    std::optional<std::expected<void, WatchError>> result_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Whether `holds` comes true within a test's patience (polled: what it looks at is on disk).
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

inline WatchOptions quick_options(std::vector<std::string> agents = {}) {
    WatchOptions options;
    options.agents = std::move(agents);
    options.quiet_period = 300ms;
    options.max_delay = 5s;
    options.scan_interval = 500ms;
    options.backoff_recheck = 200ms;
    return options;
}

class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        remote_ = home_.root() / "remote.git";
        scenario::init_bare_remote(remote_);
    }
    void enable_sync() {
        ASSERT_TRUE(ops::enable_sync(platform::path_to_utf8_lossy(remote_)).has_value());
    }
    fs::path add(const std::string& agent) {
        auto added = ops::add_agent(agent);
        EXPECT_TRUE(added.has_value());
        return added ? added->worktree : fs::path();
    }
    fs::path worktree(const std::string& agent) const { return owlery::agent_worktree_dir(agent); }
    // The files of the agent's last commit, and its message's first line.
    std::string last_commit_files(const std::string& agent) const {
        return orv::testing::git_out(
            worktree(agent), {"show", "--no-renames", "--name-status", "--format=", "HEAD"});
    }
    std::string last_subject(const std::string& agent) const {
        return orv::testing::git_out(worktree(agent), {"log", "-1", "--format=%s"});
    }
    std::string remote_tip(const std::string& agent) const {
        const auto run =
            orv::testing::fixture_git(remote_, {"rev-parse", "--verify", "-q", "a-" + agent});
        return std::string(base::trim(run.out));
    }

    orv::testing::TestHome home_;
    fs::path remote_;
};

}  // namespace orv::watch::testing
