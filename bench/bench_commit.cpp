// The cost of one payload commit on a warm home (sync off), next to `git add` and `git commit`
// run by hand for the same change.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "side_by_side.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;

// A warm home: bootstrapped, quill's worktree present, the process working inside a small
// repository (the stamp describes the current directory).
struct WarmHome {
    orv::testing::TestHome home;
    orv::testing::ScopedEnv machine{"COMPUTERNAME", "BENCH"};
    fs::path project = home.root() / "project";
    fs::path worktree;
    fs::path before = fs::current_path();

    WarmHome() {
        fs::create_directories(project);
        run_git({"-C", project.string(), "init", "-q", "-b", "main"});
        run_git({"-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@b.invalid",
                 "commit", "-q", "--allow-empty", "-m", "project"});
        fs::current_path(project);
        worktree = *tracked::ensure_agent_worktree("quill");
    }
    ~WarmHome() { fs::current_path(before); }

    static void run_git(std::vector<std::string> args) {
        platform::LaunchSpec launch;
        launch.program = "git";
        launch.args = std::move(args);
        (void)platform::run_to_end(launch);
    }
};

// The library's payload commit against the two commands a user would type for the same commit,
// alternated in one worktree.
void BM_CommitAgainstAddAndCommit(benchmark::State& state) {
    WarmHome warm;
    const std::vector<std::string> paths = {"bench.md"};
    bench::SideBySide timings;
    std::size_t round = 0;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                (void)platform::write_file(warm.worktree / "bench.md", std::to_string(++round));
                return tracked::commit_agent_payload("quill", paths, "bench").has_value();
            },
            [&] {
                (void)platform::write_file(warm.worktree / "bench.md", std::to_string(++round));
                return bench::plain_git(warm.worktree, {"add", "bench.md"}) &&
                       bench::plain_git(warm.worktree,
                                        {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                         "commit", "-q", "-m", "bench"});
            });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    timings.report(state);
}
BENCHMARK(BM_CommitAgainstAddAndCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
