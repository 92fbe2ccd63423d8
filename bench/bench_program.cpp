// What the `orv` program costs a person who types it: `orv commit` next to the `git add` and
// `git commit` they would type for the same commit, each a process of its own started the same
// way. The label names the git runs one `orv commit` starts.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>
#include "bench_home.hpp"
#include "built_paths.hpp"
#include "side_by_side.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;

// A home with agent quill, the program started from a small project whose last commit is not
// brand new (as a person's usually is), and the machine's name its own.
struct ProgramHome {
    orv::testing::TestHome home;
    orv::testing::ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path project = home.root() / "project";
    fs::path worktree;
    fs::path before = fs::current_path();
    std::size_t round = 0;
    bool ready = false;

    ProgramHome() {
        if (!bench::make_project(project)) {
            return;
        }
        fs::current_path(project);
        auto ensured = tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        change();
        ready = orv_commit();
    }
    ~ProgramHome() { fs::current_path(before); }

    void change() { (void)platform::write_file(worktree / "bench.md", std::to_string(++round)); }
    bool orv_commit() const {
        return bench::spawn_and_wait(bench::cli_program(),
                                     {"commit", "quill", "bench.md", "-m", "bench"});
    }
    bool add_and_commit() const {
        return bench::plain_git(worktree, {"add", "bench.md"}) &&
               bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                           "commit", "-q", "-m", "bench"});
    }
    std::vector<std::vector<std::string>> runs_of_a_commit() {
        bench::RecordedGitRuns recorded;
        change();
        return orv_commit() ? recorded.runs() : std::vector<std::vector<std::string>>{};
    }
};

void BM_OrvCommitAgainstAddAndCommit(benchmark::State& state) {
    if (bench::cli_program().empty()) {
        state.SkipWithError("this build made no orv program");
        return;
    }
    ProgramHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a home");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok =
            timings.round([&] { return warm.orv_commit(); }, [&] { return warm.add_and_commit(); },
                          [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    timings.report(state);
    const auto runs = warm.runs_of_a_commit();
    state.counters["git_runs"] = static_cast<double>(runs.size());
    state.SetLabel("orv commit runs: " + bench::subcommands(runs));
}
BENCHMARK(BM_OrvCommitAgainstAddAndCommit)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
