// The cost of a payload commit with sync enabled towards a bare remote on disk: the commit, then
// the stash, fetch, rebase and push that follow it. Next to it, the sync alone on a branch that
// has nothing new, which shows what the round trips to the remote cost by themselves.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/owlery/settings.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// A warm home: bootstrapped, sync enabled towards a bare remote beside it, quill's worktree
// wired to it and its branch already pushed once, the process working outside any repository.
struct SyncedHome {
    orv::testing::TestHome home;
    orv::testing::ScopedEnv machine{"COMPUTERNAME", "BENCH"};
    fs::path remote = home.root() / "remote.git";
    fs::path outside = home.root() / "outside";
    fs::path before = fs::current_path();
    fs::path worktree;
    bool ready = false;

    SyncedHome() {
        fs::create_directories(outside);
        fs::current_path(outside);
        orv::platform::LaunchSpec init;
        init.program = "git";
        init.args = {"init", "-q", "--bare", remote.string()};
        auto made = orv::platform::run_to_end(init);
        if (!made || !made->status.success()) {
            return;
        }
        orv::owlery::SyncSettings settings;
        settings.state = orv::owlery::SyncState::Enabled;
        settings.remote_url = remote.string();
        if (!orv::owlery::save_sync_settings(settings)) {
            return;
        }
        auto ensured = orv::tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        ready = commit("warm-up") && synced_cleanly();
    }
    ~SyncedHome() { fs::current_path(before); }

    bool commit(const std::string& content) const {
        (void)orv::platform::write_file(worktree / "bench.md", content);
        return orv::tracked::commit_agent_payload("quill", std::vector<std::string>{"bench.md"},
                                                  "bench")
            .has_value();
    }
    // A failed sync backs off, and every later round would then skip the sync it is meant to
    // measure.
    static bool synced_cleanly() {
        return orv::owlery::load_sync_settings().consecutive_failures == 0;
    }
};

void BM_CommitAgentPayloadWithSync(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    std::size_t round = 0;
    for (auto _ : state) {
        if (!warm.commit(std::to_string(++round))) {
            state.SkipWithError("commit failed");
            return;
        }
    }
    if (!SyncedHome::synced_cleanly()) {
        state.SkipWithError("a sync failed; rounds after it were held back");
    }
}
BENCHMARK(BM_CommitAgentPayloadWithSync)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SyncWithNothingNew(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    for (auto _ : state) {
        orv::sync::sync_after_commit("a-quill", warm.worktree);
    }
    if (!SyncedHome::synced_cleanly()) {
        state.SkipWithError("a sync failed");
    }
}
BENCHMARK(BM_SyncWithNothingNew)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
