// What the reaper (platform/process.hpp) costs a run: the library's start and wait of a short
// program with each child told to the reaper, against the same without it, alternated.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <orv/platform/process.hpp>
#include "side_by_side.hpp"

namespace {

bool run_once(const std::string& program, const std::vector<std::string>& args) {
    orv::platform::LaunchSpec launch;
    launch.program = program;
    launch.args = args;
    const auto run = orv::platform::run_to_end(launch);
    return run && run->status.success();
}

// "library" is with the reaper, "plain" without: the ratio is what the reaper adds to a run.
void measure(benchmark::State& state, const std::string& program,
             const std::vector<std::string>& args) {
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                orv::platform::detail::use_reaper(true);
                return run_once(program, args);
            },
            [&] {
                orv::platform::detail::use_reaper(false);
                return run_once(program, args);
            });
        if (!ok) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    orv::platform::detail::use_reaper(true);
    timings.report(state);
}

void BM_TrueWithAndWithoutTheReaper(benchmark::State& state) {
    measure(state, "true", {});
}
BENCHMARK(BM_TrueWithAndWithoutTheReaper)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_GitVersionWithAndWithoutTheReaper(benchmark::State& state) {
    measure(state, "git", {"--version"});
}
BENCHMARK(BM_GitVersionWithAndWithoutTheReaper)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
