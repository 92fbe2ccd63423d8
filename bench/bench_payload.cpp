// What a payload commit costs as the change and the home grow, next to the git commands a user
// would run by hand for the same outcome (alternated, in the same worktree):
//   - paths in one commit: 1, 100, 1,000 (against one `git add` of the same paths and a commit);
//   - a large worktree: 50,000 tracked files, 100 of them changed;
//   - 10,000 untracked files, sync on with nothing new on the remote (against add, commit,
//     fetch and push);
//   - 10 and 2,000 agents in the home.
// Setting up the large cases takes a while (tens of seconds); each reports library_ms, plain_ms
// and their ratio as counters.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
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

struct HomeShape {
    int tracked_files = 0;    // committed in the worktree before the benchmark
    int untracked_files = 0;  // left untracked in the worktree
    int other_agents = 0;     // worktrees of other agents beside quill's
    bool sync = false;        // towards a bare remote on disk, with the branch pushed once
};

bool plain_git_with_input(const fs::path& dir, std::vector<std::string> args,
                          const std::string& input) {
    platform::LaunchSpec launch;
    launch.program = "git";
    args.insert(args.begin(), {"-C", dir.string()});
    launch.args = std::move(args);
    launch.output = platform::Stdio::Null;
    launch.error = platform::Stdio::Null;
    auto run = platform::run_to_end(launch, input);
    return run && run->status.success();
}

// A home of the given shape, the process working in a small repository whose last commit is not
// brand new, and the machine's name its own.
struct ShapedHome {
    TestHome home;
    ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path project = home.root() / "project";
    fs::path remote = home.root() / "remote.git";
    fs::path before = fs::current_path();
    fs::path worktree;
    bool ready = false;

    explicit ShapedHome(const HomeShape& shape) {
        if (!bench::make_project(project)) {
            return;
        }
        fs::current_path(project);
        if (shape.sync) {
            if (!bench::spawn_and_wait("git", {"init", "-q", "--bare", remote.string()})) {
                return;
            }
            owlery::SyncSettings settings;
            settings.state = owlery::SyncState::Enabled;
            settings.remote_url = remote.string();
            if (!owlery::save_sync_settings(settings)) {
                return;
            }
        }
        auto ensured = tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        for (int n = 0; n < shape.other_agents; ++n) {
            if (!tracked::ensure_worktree(tracked::WorktreeKind::Agent, "a" + std::to_string(n))) {
                return;
            }
        }
        (void)platform::write_file(worktree / "seed.md", "seed\n");
        for (int n = 0; n < shape.tracked_files; ++n) {
            const std::string name = "t/" + std::to_string(n / 1000) + "/f" + std::to_string(n);
            fs::create_directories((worktree / name).parent_path());
            (void)platform::write_file(worktree / name, name);
        }
        // The seeding commit takes longer than the payload limit allows for a large tree.
        if (!bench::plain_git(worktree, {"add", "-A"}) ||
            !bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                         "commit", "-q", "-m", "seed"}) ||
            (shape.sync && !bench::plain_git(worktree, {"push", "-q", "origin", "a-quill"}))) {
            return;
        }
        for (int n = 0; n < shape.untracked_files; ++n) {
            const std::string name = "u/" + std::to_string(n / 1000) + "/u" + std::to_string(n);
            fs::create_directories((worktree / name).parent_path());
            (void)platform::write_file(worktree / name, name);
        }
        ready = true;
    }
    ~ShapedHome() { fs::current_path(before); }

    // Changes `count` files (new ones when the tree has no tracked files of its own).
    std::vector<std::string> change(int count, std::size_t round) const {
        std::vector<std::string> paths;
        for (int n = 0; n < count; ++n) {
            const std::string name = "p" + std::to_string(n) + ".md";
            (void)platform::write_file(worktree / name, std::to_string(round));
            paths.push_back(name);
        }
        return paths;
    }

    bool plain_commit(const std::vector<std::string>& paths, bool sync) const {
        std::string listed;
        for (const std::string& path : paths) {
            listed += path + '\0';
        }
        return plain_git_with_input(
                   worktree, {"add", "--pathspec-from-file=-", "--pathspec-file-nul"}, listed) &&
               bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                           "commit", "-q", "-m", "plain"}) &&
               (!sync || (bench::plain_git(worktree, {"fetch", "-q", "origin", "a-quill"}) &&
                          bench::plain_git(worktree, {"push", "-q", "origin", "a-quill"})));
    }
};

void side_by_side(benchmark::State& state, const HomeShape& shape, int paths_per_commit) {
    ShapedHome home(shape);
    if (!home.ready) {
        state.SkipWithError("could not set the home up");
        return;
    }
    bench::SideBySide timings;
    std::size_t round = 0;
    std::vector<std::string> paths;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                auto committed = tracked::commit_agent_payload("quill", paths, "bench");
                if (!committed) {
                    state.SkipWithError(tracked::message(committed.error()).c_str());
                }
                return committed.has_value();
            },
            [&] { return home.plain_commit(paths, shape.sync); },
            [&] { paths = home.change(paths_per_commit, ++round); });
        if (!ok) {
            return;
        }
    }
    if (shape.sync && owlery::load_sync_settings().consecutive_failures != 0) {
        state.SkipWithError("a sync failed");
        return;
    }
    timings.report(state);
}

void BM_PathsPerCommit(benchmark::State& state) {
    side_by_side(state, HomeShape{}, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PathsPerCommit)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

void BM_SyncedPathsPerCommit(benchmark::State& state) {
    side_by_side(state, HomeShape{.sync = true}, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SyncedPathsPerCommit)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

void BM_HundredPathsInALargeWorktree(benchmark::State& state) {
    side_by_side(state, HomeShape{.tracked_files = static_cast<int>(state.range(0))}, 100);
}
BENCHMARK(BM_HundredPathsInALargeWorktree)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_SyncedCommitBesideUntrackedFiles(benchmark::State& state) {
    side_by_side(state,
                 HomeShape{.untracked_files = static_cast<int>(state.range(0)), .sync = true}, 1);
}
BENCHMARK(BM_SyncedCommitBesideUntrackedFiles)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_CommitAmongAgents(benchmark::State& state) {
    side_by_side(state, HomeShape{.other_agents = static_cast<int>(state.range(0))}, 1);
}
BENCHMARK(BM_CommitAmongAgents)
    ->Arg(10)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
