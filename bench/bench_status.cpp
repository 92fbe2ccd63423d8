// What `orv status` costs on a home with many agents: the library's overview (one pass over the
// refs) and the whole program, next to the one git command a person would run for the same
// listing (`git for-each-ref` over the agents' branches).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/ops/agents.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/bootstrap.hpp>
#include "bench_home.hpp"
#include "built_paths.hpp"
#include "side_by_side.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using orv::testing::TestHome;

// A home with `count` agents, made in bulk (bench_home.hpp): each ref a file of its own, as
// before the home's housekeeping packed them, or, `packed`, after it did.
struct ManyAgents {
    TestHome home;
    fs::path seed;

    explicit ManyAgents(std::size_t count, bool packed = false) {
        if (bench::add_agents_in_bulk(count) &&
            (!packed || bench::plain_git(owlery::seed_repo_dir(), {"pack-refs", "--all"}))) {
            seed = owlery::seed_repo_dir();
        }
    }
};

void BM_StatusOverview(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    ManyAgents home(count);
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                auto all = ops::all_agent_status(ops::StatusDepth::Refs);
                return all.has_value() && all->size() == count;
            },
            [&] {
                return bench::plain_git(home.seed, {"for-each-ref",
                                                    "--format=%(refname) %(objectname) "
                                                    "%(committerdate:iso-strict) %(subject)",
                                                    "refs/heads/a-*", "refs/remotes/origin/a-*"});
            });
        if (!ok) {
            state.SkipWithError("status or git failed");
            break;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_StatusOverview)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole program, as a person runs it: `orv status`, output to /dev/null.
void BM_StatusProgram(benchmark::State& state) {
    const std::string orv = bench::cli_program();
    if (orv.empty()) {
        state.SkipWithError("this build made no orv program");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    ManyAgents home(count, state.range(1) != 0);
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] { return bench::spawn_and_wait(orv, {"status"}); },
            [&] {
                return bench::plain_git(
                    home.seed, {"for-each-ref", "refs/heads/a-*", "refs/remotes/origin/a-*"});
            });
        if (!ok) {
            state.SkipWithError("orv status or git failed");
            break;
        }
    }
    timings.report(state);
    bench::RecordedGitRuns recorded;
    (void)bench::spawn_and_wait(orv, {"status"});
    state.counters["git_runs"] = static_cast<double>(recorded.runs().size());
    state.SetLabel("orv status runs: " + bench::subcommands(recorded.runs()));
}
BENCHMARK(BM_StatusProgram)
    ->ArgNames({"agents", "packed"})
    ->Args({10, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
