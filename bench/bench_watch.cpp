// The watch: how long after a write its commit and its push come (1 and 100 agents writing at
// once, a remote on disk), one push for many agents against one push per agent, and what the
// watch costs while nothing changes (the `orv watch` program, CPU from /proc/<pid>/stat).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/sync/batch.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/watch/record.hpp>
#include <orv/watch/watch.hpp>
#include "bench_home.hpp"
#include "built_paths.hpp"
#include "side_by_side.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = 200ms;

// A home with `count` agents made as a runner makes them, and sync on to a bare remote on disk.
struct AgentsHome {
    orv::testing::TestHome home;
    fs::path remote = home.root() / "remote.git";
    std::vector<std::string> agents;
    std::map<std::string, fs::path> worktrees;
    bool ready = false;

    explicit AgentsHome(std::size_t count) {
        if (!bench::make_bare_remote(remote) ||
            !ops::enable_sync(platform::path_to_utf8_lossy(remote)).has_value()) {
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = bench::agent_id(i);
            auto added = ops::add_agent(id);
            if (!added) {
                return;
            }
            agents.push_back(id);
            worktrees[id] = added->worktree;
        }
        ready = true;
    }
};

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[at];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the watch told of each agent's last commit and last successful push.
class Arrivals {
  public:
    void operator()(const watch::WatchEvent& event) {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        if (const auto* committed = std::get_if<watch::Committed>(&event)) {
            committed_[committed->agent] = now;
        } else if (const auto* synced = std::get_if<watch::Synced>(&event)) {
            for (const sync::AgentSynced& one : synced->report.agents) {
                if (!one.report.error && !one.report.deferred && committed_.contains(one.agent) &&
                    committed_[one.agent] <= now) {
                    pushed_[one.agent] = now;
                }
            }
        }
        changed_.notify_all();
    }
    // Waits until every agent's commit and push came after `since`; false at `patience`.
    bool wait_all(const std::vector<std::string>& agents, Clock::time_point since,
                  std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] {
            return std::all_of(agents.begin(), agents.end(), [&](const std::string& agent) {
                const auto c = committed_.find(agent);
                const auto p = pushed_.find(agent);
                return c != committed_.end() && c->second > since && p != pushed_.end() &&
                       p->second >= c->second;
            });
        });
    }
    Clock::time_point committed(const std::string& agent) {
        std::lock_guard lock(mutex_);
        return committed_[agent];
    }
    Clock::time_point pushed(const std::string& agent) {
        std::lock_guard lock(mutex_);
        return pushed_[agent];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> committed_;
    std::map<std::string, Clock::time_point> pushed_;
};

// Every agent writes one file at the same moment; the time from each write to its commit and to
// its push, with the watch's quiet period (kQuiet) in both.
void BM_WriteToCommitAndPush(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    AgentsHome home(count);
    if (!home.ready) {
        state.SkipWithError("could not make the agents");
        return;
    }
    const double load_start = bench::load_average();
    Arrivals arrivals;
    watch::WatchOptions options;
    options.quiet_period = kQuiet;
    watch::WatchStop stop;
    std::thread running([&] {
        (void)watch::run_watch(
            options, [&](const watch::WatchEvent& e) { arrivals(e); }, stop);
    });
    std::this_thread::sleep_for(1s);  // the agents' first commits pushed at the start
    std::vector<double> to_commit;
    std::vector<double> to_push;
    std::size_t round = 0;
    for (auto _ : state) {
        ++round;
        std::map<std::string, Clock::time_point> written;
        const Clock::time_point since = Clock::now();
        for (const std::string& agent : home.agents) {
            (void)platform::write_file(home.worktrees[agent] / "notes.md",
                                       "round " + std::to_string(round) + "\n");
            written[agent] = Clock::now();
        }
        if (!arrivals.wait_all(home.agents, since, 60s)) {
            state.SkipWithError("a commit or push did not come within 60 s");
            break;
        }
        for (const std::string& agent : home.agents) {
            to_commit.push_back(ms_between(written[agent], arrivals.committed(agent)));
            to_push.push_back(ms_between(written[agent], arrivals.pushed(agent)));
        }
    }
    stop.request();
    running.join();
    state.counters["quiet_ms"] = static_cast<double>(kQuiet.count());
    state.counters["commit_p50_ms"] = percentile(to_commit, 0.5);
    state.counters["commit_p95_ms"] = percentile(to_commit, 0.95);
    state.counters["push_p50_ms"] = percentile(to_push, 0.5);
    state.counters["push_p95_ms"] = percentile(to_push, 0.95);
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = bench::load_average();
}
BENCHMARK(BM_WriteToCommitAndPush)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteToCommitAndPush)
    ->Arg(100)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteToCommitAndPush)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100 agents with a new commit each: the background sync's one push of every branch, against
// one `git push origin a-<id>` per agent (what a sync per commit costs), alternated.
void BM_OnePushForManyAgents(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    AgentsHome home(count);
    if (!home.ready) {
        state.SkipWithError("could not make the agents");
        return;
    }
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    const fs::path seed = owlery::home_layout().seed();
    std::size_t round = 0;
    const auto commit_everywhere = [&] {
        ++round;
        for (const std::string& agent : home.agents) {
            (void)platform::write_file(home.worktrees[agent] / "notes.md",
                                       std::to_string(round) + "\n");
            (void)tracked::commit_agent_payload(agent, std::vector<std::string>{"notes.md"},
                                                "bench");
        }
    };
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                const sync::BatchReport report = sync::sync_many(home.agents, settings, 2s);
                return std::none_of(
                    report.agents.begin(), report.agents.end(),
                    [](const sync::AgentSynced& one) { return one.report.error.has_value(); });
            },
            [&] {
                for (const std::string& agent : home.agents) {
                    if (!bench::plain_git(seed, {"push", "-q", "origin", "a-" + agent})) {
                        return false;
                    }
                }
                return true;
            },
            commit_everywhere);
        if (!ok) {
            state.SkipWithError("a push failed");
            break;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_OnePushForManyAgents)
    ->Arg(100)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU time (user + system) of a process, from /proc/<pid>/stat, in milliseconds.
double cpu_ms(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long resident_kb_of(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// `orv watch --foreground` on a home of 100 agents with sync on, nothing changing: its CPU over
// ORV_BENCH_IDLE_SECONDS (default 30) once it has settled, and its resident memory.
void BM_IdleWatch(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    AgentsHome home(count);
    if (!home.ready) {
        state.SkipWithError("could not make the agents");
        return;
    }
    const char* asked = std::getenv("ORV_BENCH_IDLE_SECONDS");
    const auto seconds = std::chrono::seconds(asked ? std::max(1, std::atoi(asked)) : 30);
    for (auto _ : state) {
        platform::LaunchSpec launch;
        launch.program = bench::cli_program();
        launch.args = {"watch", "--foreground"};
        launch.output = platform::Stdio::Null;
        launch.error = platform::Stdio::Null;
        auto child = platform::start_process(launch);
        if (!child) {
            state.SkipWithError("cannot start orv watch");
            return;
        }
        const std::int64_t pid = platform::process_id(*child);
        std::this_thread::sleep_for(5s);  // the start: every agent looked at, the first push
        const double before = cpu_ms(pid);
        std::this_thread::sleep_for(seconds);
        const double used = cpu_ms(pid) - before;
        state.counters["idle_cpu_ms"] = used;
        state.counters["idle_s"] = static_cast<double>(seconds.count());
        state.counters["cpu_percent"] = used / 10.0 / static_cast<double>(seconds.count());
        state.counters["rss_kb"] = static_cast<double>(resident_kb_of(pid));
        state.counters["agents"] = static_cast<double>(count);
        platform::end_process_tree(*child);
        (void)platform::wait_for_exit(*child);
    }
}
BENCHMARK(BM_IdleWatch)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
