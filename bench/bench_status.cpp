// What `orv status` costs on a home with many agents: the library's overview (one pass over the
// refs) and the whole program, next to the one git command a person would run for the same
// listing (`git for-each-ref` over the agents' branches).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/inspect/agents.hpp"
#include "common/owlery/home.hpp"
#include "common/tracked/bootstrap.hpp"
#include "platform/process.hpp"
#include "side_by_side.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;

std::string agent_id(std::size_t index) {
    std::string digits = std::to_string(index);
    return "agent-" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

// A home with `count` agents, each with a commit of its own that origin also has, and a worktree,
// made as git would make them but in bulk: the commits and refs by one `git fast-import`, the
// worktrees' link files written directly. (A worktree here has no index: the overview does not
// read the worktrees' files, which is the point of it.)
struct ManyAgents {
    orv::testing::TestHome home;
    fs::path seed;

    explicit ManyAgents(std::size_t count) {
        if (!tracked::ensure_tracked_repo()) {
            return;
        }
        seed = owlery::seed_repo_dir();
        std::string stream;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = agent_id(i);
            const std::string message = "notes of " + id + "\n";
            stream += "commit refs/heads/a-" + id + "\nmark :" + std::to_string(i + 1) +
                      "\ncommitter orv-bench <bench@example.invalid> 1765000000 +0000\ndata " +
                      std::to_string(message.size()) + "\n" + message + "from refs/heads/main^0\n" +
                      "M 644 inline notes.md\ndata 6\nnotes\n\n";
            stream +=
                "reset refs/remotes/origin/a-" + id + "\nfrom :" + std::to_string(i + 1) + "\n\n";
        }
        platform::LaunchSpec launch;
        launch.program = "git";
        launch.args = {"-C", seed.string(), "fast-import", "--quiet"};
        (void)platform::run_to_end(launch, stream);
        const fs::path agents = owlery::tracked_dir() / "agents";
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = agent_id(i);
            const fs::path worktree = agents / id;
            const fs::path admin = seed / "worktrees" / id;
            fs::create_directories(worktree);
            fs::create_directories(admin);
            std::ofstream(worktree / ".git") << "gitdir: " << admin.string() << "\n";
            std::ofstream(admin / "HEAD") << "ref: refs/heads/a-" << id << "\n";
            std::ofstream(admin / "commondir") << "../..\n";
            std::ofstream(admin / "gitdir") << (worktree / ".git").string() << "\n";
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
                auto all = inspect::all_agent_status(inspect::StatusDepth::Refs);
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

#ifdef ORV_CLI_EXE
// The whole program, as a person runs it: `orv status`, output to /dev/null.
void BM_StatusProgram(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    ManyAgents home(count);
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] { return bench::spawn_and_wait(ORV_CLI_EXE, {"status"}); },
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
}
BENCHMARK(BM_StatusProgram)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
