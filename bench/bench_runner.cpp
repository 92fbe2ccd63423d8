// What run_git costs on top of starting git, and what a child sleeping through its time limit
// costs this process while it waits.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/git/runner.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kVersionArgs = {"--version"};

// run_git (pipes drained, watchdog thread, output decoded) against posix_spawn + waitpid of the
// same command, alternated.
void BM_RunGitAgainstPlainSpawn(benchmark::State& state) {
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [] {
                return orv::git::run_git(kVersionArgs, std::nullopt, std::chrono::seconds(10))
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
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        auto result = orv::git::run_git(args, std::nullopt, limit);
        cpu_seconds += process_cpu_seconds() - before;
        if (result || !std::holds_alternative<orv::git::TimedOut>(result.error())) {
            state.SkipWithError("expected a time-out");
            return;
        }
    }
    state.counters["parent_cpu_ms"] =
        benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ParentCpuWhileChildSleepsThroughLimit)
    ->Arg(200)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
