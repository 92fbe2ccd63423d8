// The cost of one payload commit on a warm home (sync off), next to a shell script that runs the
// same git commands in the same order: the difference is what the library adds on top of git.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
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

void BM_CommitAgentPayload(benchmark::State& state) {
    WarmHome warm;
    const std::vector<std::string> paths = {"bench.md"};
    std::size_t round = 0;
    for (auto _ : state) {
        (void)platform::write_file(warm.worktree / "bench.md", std::to_string(++round));
        auto committed = tracked::commit_agent_payload("quill", paths, "bench");
        if (!committed) {
            state.SkipWithError(tracked::message(committed.error()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_CommitAgentPayload)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ShellScriptSameGitCommands(benchmark::State& state) {
    WarmHome warm;
    const std::string seed = (warm.home.home() / "psyches" / "tracked" / "seed").string();
    const std::string wt = warm.worktree.string();
    const std::string here = warm.project.string();
    const fs::path script = warm.home.root() / "commit.sh";
    orv::testing::write_text(
        script,
        "set -e\n"
        "git -C '" +
            seed +
            "' worktree prune\n"
            "git -C '" +
            seed +
            "' worktree prune\n"
            "git -C '" +
            wt +
            "' add -- bench.md\n"
            "git -C '" +
            here +
            "' rev-parse --show-toplevel >/dev/null\n"
            "git -C '" +
            here +
            "' rev-parse HEAD >/dev/null\n"
            "git -C '" +
            here +
            "' rev-parse --abbrev-ref HEAD >/dev/null\n"
            "git -C '" +
            here +
            "' log -1 --pretty=%s >/dev/null\n"
            "git -C '" +
            wt +
            "' -c user.name=orv-bootstrap -c user.email=orv-bootstrap@orv.invalid "
            "commit --allow-empty-message -m \"bench\n\nMachine: BENCH\" >/dev/null\n");
    platform::LaunchSpec launch;
    launch.program = "/bin/sh";
    launch.args = {script.string()};
    std::size_t round = 0;
    for (auto _ : state) {
        (void)platform::write_file(warm.worktree / "bench.md", "s" + std::to_string(++round));
        auto run = platform::run_to_end(launch);
        if (!run || !run->status.success()) {
            state.SkipWithError("script failed");
            break;
        }
    }
}
BENCHMARK(BM_ShellScriptSameGitCommands)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
