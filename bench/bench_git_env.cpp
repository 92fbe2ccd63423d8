// What the no-prompt environment costs a git run: for a local run only the rule itself; for a run
// that talks to a remote (fetch, push) also the core.sshCommand lookup, one short git run in the
// run's repository. BM_RunGitStatus is a local run through run_git for scale.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <orv/git/git_env.hpp>
#include <orv/git/runner.hpp>
#include <orv/platform/process.hpp>
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace {

using namespace std::chrono_literals;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;

// A repository with no core.sshCommand anywhere, and no GIT_SSH_COMMAND or GIT_SSH: the case
// where the lookup runs and the answer is "not set".
struct PlainRepo {
    TestHome home;
    ScopedEnv ssh_command{"GIT_SSH_COMMAND", std::nullopt};
    ScopedEnv ssh{"GIT_SSH", std::nullopt};
    std::string dir = (home.root() / "repo").string();
    bool ready = false;

    PlainRepo() {
        orv::platform::LaunchSpec init;
        init.program = "git";
        init.args = {"init", "-q", dir};
        auto made = orv::platform::run_to_end(init);
        ready = made && made->status.success();
    }
};

void BM_NoPromptEnvLocalRun(benchmark::State& state) {
    PlainRepo repo;
    const std::vector<std::string> args = {"-C", repo.dir, "rebase", "-X", "theirs", "x"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv::git::no_prompt_env_for(args, 10s));
    }
}
BENCHMARK(BM_NoPromptEnvLocalRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NoPromptEnvRemoteRun(benchmark::State& state) {
    PlainRepo repo;
    if (!repo.ready) {
        state.SkipWithError("git init failed");
        return;
    }
    const std::vector<std::string> args = {"-C", repo.dir, "fetch", "origin", "a-quill"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv::git::no_prompt_env_for(args, 10s));
    }
}
BENCHMARK(BM_NoPromptEnvRemoteRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What one sync pays for the ssh settings before its remote runs: one lookup for a remote ssh may
// reach (range 0, an scp-like ssh URL), none for an http(s) one (range 1).
void BM_TransportSettledForASync(benchmark::State& state) {
    PlainRepo repo;
    if (!repo.ready) {
        state.SkipWithError("git init failed");
        return;
    }
    const std::string url = state.range(0) == 0 ? "git@example.invalid:agents.git"
                                                : "https://example.invalid/agents.git";
    for (auto _ : state) {
        const orv::git::SettledRemoteTransport transport(repo.dir, url, 10s);
        benchmark::DoNotOptimize(transport.pairs());
    }
    state.SetLabel(url);
}
BENCHMARK(BM_TransportSettledForASync)
    ->ArgName("https")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RunGitStatus(benchmark::State& state) {
    PlainRepo repo;
    if (!repo.ready) {
        state.SkipWithError("git init failed");
        return;
    }
    const std::vector<std::string> args = {"-C", repo.dir, "status", "--porcelain"};
    for (auto _ : state) {
        auto result = orv::git::run_git({.args = args, .limit = 10s});
        if (!result) {
            state.SkipWithError(orv::git::message(result.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunGitStatus)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
