// What run_git costs on top of starting git, layer by layer; what the launcher's start costs a
// process with a large heap; what a child sleeping through its time limit costs this process
// while it waits, and how soon after the limit the call returns; and the small costs around a
// run (the marker file, a thread per run, reading and saving the settings).

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <orv/git/run_marker.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>
#include <orv/platform/limited_run.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/worktree.hpp>
#include "bench_home.hpp"
#include "side_by_side.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;

using orv::testing::TempDir;
using orv::testing::TestHome;

const std::vector<std::string> kVersionArgs = {"--version"};

// run_git (pipes drained, watchdog thread, output decoded) against posix_spawn + waitpid of the
// same command, alternated.
void BM_RunGitAgainstPlainSpawn(benchmark::State& state) {
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [] {
                return orv::git::run_git({.args = kVersionArgs, .limit = std::chrono::seconds(10)})
                    .has_value();
            },
            [] { return orv::bench::spawn_and_wait("git", kVersionArgs); });
        if (!ok) {
            state.SkipWithError("git --version failed");
            return;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_RunGitAgainstPlainSpawn)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One layer more per argument, each against posix_spawn of the same `git --version`:
//   0  the launcher alone (platform::run_to_end: vfork, exec, pipes, wait);
//   1  with the time limit (run_limited: the watchdog);
//   2  run_git (the environment: dropped variables, C locale, no prompts; decoding);
//   3  run_git of a run that takes locks in an agent's worktree ("-C", the library's settings,
//   GIT_DIR and
//      GIT_WORK_TREE, the marker file around the run).
void BM_RunnerLayers(benchmark::State& state) {
    TestHome home;
    const auto worktree = orv::tracked::ensure_agent_worktree("quill");
    if (!worktree) {
        state.SkipWithError("no worktree");
        return;
    }
    orv::platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = kVersionArgs;
    const auto layer = state.range(0);
    const auto run = [&] {
        switch (layer) {
            case 0: {
                const auto ran = orv::platform::run_to_end(launch);
                return ran && ran->status.success();
            }
            case 1: {
                const auto ran = orv::platform::run_limited(launch, {}, std::chrono::seconds(10));
                return ran && ran->finished && !ran->timed_out;
            }
            case 2:
                return orv::git::run_git({.args = kVersionArgs, .limit = std::chrono::seconds(10)})
                    .has_value();
            default:
                return orv::git::run_git({.place = orv::git::Place::Worktree,
                                          .dir = *worktree,
                                          .args = kVersionArgs,
                                          .limit = std::chrono::seconds(10),
                                          .takes_locks = true})
                    .has_value();
        }
    };
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        if (!timings.round(run, [] { return orv::bench::spawn_and_wait("git", kVersionArgs); })) {
            state.SkipWithError("git --version failed");
            return;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_RunnerLayers)
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// A fork makes the kernel copy the page tables of the whole process for every child, which grows
// with the heap; the launcher's vfork, like posix_spawn, lets the child borrow the parent's memory
// until it execs, and copies none. `true`, started both ways, from a process holding this many MiB.
void BM_LauncherWithLargeHeap(benchmark::State& state) {
    std::vector<char> heap(static_cast<std::size_t>(state.range(0)) << 20, 1);
    benchmark::DoNotOptimize(heap.data());
    orv::platform::LaunchSpec launch;
    launch.program = "true";
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        if (!timings.round(
                [&] {
                    const auto ran = orv::platform::run_to_end(launch);
                    return ran && ran->status.success();
                },
                [] { return orv::bench::spawn_and_wait("true", {}); })) {
            state.SkipWithError("true failed");
            return;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_LauncherWithLargeHeap)
    ->Arg(0)
    ->Arg(512)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// A `git` that sleeps far past any limit, first on the search path for as long as it lives.
class SleepingGit {
  public:
    SleepingGit() {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("orv-bench-" + std::to_string(seed()));
        fs::create_directories(dir_);
        {
            std::ofstream script(dir_ / "git");
            script << "#!/bin/sh\nexec sleep 10\n";
        }
        fs::permissions(dir_ / "git", fs::perms::owner_all);
        if (const char* path = std::getenv("PATH")) {
            old_path_ = path;
        }
        const std::string path = dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
    }
    ~SleepingGit() {
        if (old_path_) {
            ::setenv("PATH", old_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    SleepingGit(const SleepingGit&) = delete;
    SleepingGit& operator=(const SleepingGit&) = delete;

  private:
    fs::path dir_;
    std::optional<std::string> old_path_;
};

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The parent should sleep too: a watchdog or a reader that polls would show up here.
void BM_ParentCpuWhileChildSleepsThroughLimit(benchmark::State& state) {
    SleepingGit fake;
    const std::vector<std::string> args = {"log"};
    const auto limit = std::chrono::milliseconds(state.range(0));
    double cpu_seconds = 0;
    std::vector<double> overshoot_ms;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        auto result = orv::git::run_git({.args = args, .limit = limit});
        overshoot_ms.push_back(std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - started - limit)
                                   .count());
        cpu_seconds += process_cpu_seconds() - before;
        if (result || !std::holds_alternative<orv::git::TimedOut>(result.error())) {
            state.SkipWithError("expected a time-out");
            return;
        }
    }
    state.counters["parent_cpu_ms"] =
        benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations()));
    std::sort(overshoot_ms.begin(), overshoot_ms.end());
    state.counters["after_limit_median_ms"] = overshoot_ms[overshoot_ms.size() / 2];
    state.counters["after_limit_max_ms"] = overshoot_ms.back();
    state.counters["load"] = orv::bench::load_average();
}
BENCHMARK(BM_ParentCpuWhileChildSleepsThroughLimit)
    ->Arg(200)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The small costs around one run, each alone.

// What a thread per run cost before one thread came to watch every run: started, told through a
// condition variable, joined.
void BM_ThreadPerRun(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        std::thread watcher([&] {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        });
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_one();
        watcher.join();
    }
}
BENCHMARK(BM_ThreadPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The marker file around a run in a worktree (run_marker.hpp): the process's identity, the file
// written and removed.
void BM_MarkerFileAroundARun(benchmark::State& state) {
    TempDir dir;
    const fs::path marker = dir.path() / "orv-git-run";
    for (auto _ : state) {
        (void)orv::platform::write_file(marker, orv::platform::own_process_identity() + "\n");
        std::error_code ignored;
        fs::remove(marker, ignored);
    }
}
BENCHMARK(BM_MarkerFileAroundARun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SettingsRead(benchmark::State& state) {
    TestHome home;
    if (!orv::bench::enable_sync_to(home.root() / "remote.git")) {
        state.SkipWithError("no settings");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv::owlery::load_sync_settings());
    }
}
BENCHMARK(BM_SettingsRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A save that changes the record: the durable replace (written, flushed to disk, renamed).
void BM_SettingsDurableSave(benchmark::State& state) {
    TestHome home;
    if (!orv::bench::enable_sync_to(home.root() / "remote.git")) {
        state.SkipWithError("no settings");
        return;
    }
    std::uint32_t count = 0;
    for (auto _ : state) {
        (void)orv::owlery::update_stored_sync_settings(
            [&](orv::owlery::SyncSettings& settings) { settings.recovered_aborts = ++count; });
    }
}
BENCHMARK(BM_SettingsDurableSave)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
