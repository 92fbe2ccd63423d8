// The cost of one payload commit on a warm home (sync off), next to `git add` and `git commit`
// run by hand for the same change, and next to the library's own git runs started bare; and
// what the process's memory does over a hundred commits.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "bench_home.hpp"
#include "side_by_side.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;

// A warm home: bootstrapped, quill's worktree present and one commit made (the first commit of a
// process learns what later ones keep), the process working inside a small repository whose last
// commit is not brand new, and the machine's name its own (no COMPUTERNAME, as on Linux).
struct WarmHome {
    TestHome home;
    ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path project = home.root() / "project";
    fs::path worktree;
    fs::path before = fs::current_path();
    std::size_t round = 0;
    bool ready = false;

    WarmHome() {
        if (!bench::make_project(project)) {
            return;
        }
        fs::current_path(project);
        auto ensured = tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        ready = commit();
    }
    ~WarmHome() { fs::current_path(before); }

    void change() { (void)platform::write_file(worktree / "bench.md", std::to_string(++round)); }
    // The payload commit of a change made before.
    bool commit_change() {
        return tracked::commit_agent_payload("quill", std::vector<std::string>{"bench.md"}, "bench")
            .has_value();
    }
    bool commit() {
        change();
        return commit_change();
    }
    // The git runs of one library commit.
    std::vector<std::vector<std::string>> runs_of_a_commit() {
        bench::RecordedGitRuns recorded;
        return commit() ? recorded.runs() : std::vector<std::vector<std::string>>{};
    }
};

// The library's payload commit against the two commands a user would type for the same commit,
// alternated in one worktree. The label names the git runs of one library commit.
void BM_CommitAgainstAddAndCommit(benchmark::State& state) {
    WarmHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a warm home");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] { return warm.commit_change(); },
            [&] {
                return bench::plain_git(warm.worktree, {"add", "bench.md"}) &&
                       bench::plain_git(warm.worktree,
                                        {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                         "commit", "-q", "-m", "bench"});
            },
            [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    timings.report(state);
    state.SetLabel("library runs: " + bench::subcommands(warm.runs_of_a_commit()));
}
BENCHMARK(BM_CommitAgainstAddAndCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The library's payload commit against its own git runs (recorded from one of its commits),
// replayed in the environment the library gives them: started bare (posix_spawn and waitpid), what
// is left is the library's own cost (its launcher, the time limits, its checks, locks and files);
// started with the library's own launcher, what is left is its cost beside the launcher.
void commit_against_its_own_git_sequence(benchmark::State& state, bool through_launcher) {
    WarmHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a warm home");
        return;
    }
    const bench::Replay replay(warm.runs_of_a_commit(), warm.worktree, through_launcher);
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round([&] { return warm.commit_change(); },
                                      [&] { return replay(); }, [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    timings.report(state);
    state.SetLabel("replayed: " + bench::subcommands(replay.runs));
}

void BM_CommitAgainstItsOwnGitSequence(benchmark::State& state) {
    commit_against_its_own_git_sequence(state, false);
}
BENCHMARK(BM_CommitAgainstItsOwnGitSequence)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

void BM_CommitAgainstItsOwnGitSequenceThroughItsLauncher(benchmark::State& state) {
    commit_against_its_own_git_sequence(state, true);
}
BENCHMARK(BM_CommitAgainstItsOwnGitSequenceThroughItsLauncher)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// The process's resident memory after 100 commits against before them (after 10 to warm up).
void BM_ResidentMemoryOverHundredCommits(benchmark::State& state) {
    WarmHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a warm home");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            (void)warm.commit();
        }
        const long before = bench::resident_kb();
        for (int i = 0; i < 100; ++i) {
            if (!warm.commit()) {
                state.SkipWithError("a commit failed");
                return;
            }
        }
        state.counters["rss_before_kb"] = static_cast<double>(before);
        state.counters["rss_growth_kb"] = static_cast<double>(bench::resident_kb() - before);
    }
}
BENCHMARK(BM_ResidentMemoryOverHundredCommits)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
