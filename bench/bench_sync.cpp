// The cost of a payload commit with sync enabled towards a bare remote on disk (the commit, then
// the sync's git runs), and of the sync alone on a branch with nothing new, each next to the
// commands a user would type for the same outcome.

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
#include "side_by_side.hpp"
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
    bool plain_commit(const std::string& content) const {
        (void)orv::platform::write_file(worktree / "bench.md", content);
        return orv::bench::plain_git(worktree, {"add", "bench.md"}) &&
               orv::bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                                "commit", "-q", "-m", "bench"});
    }
    bool plain_fetch_and_push() const {
        return orv::bench::plain_git(worktree, {"fetch", "-q", "origin", "a-quill"}) &&
               orv::bench::plain_git(worktree, {"push", "-q", "origin", "a-quill"});
    }
    // A failed sync backs off, and every later round would then skip the sync it is meant to
    // measure.
    static bool synced_cleanly() {
        return orv::owlery::load_sync_settings().consecutive_failures == 0;
    }
};

// A payload commit with sync on and nothing new on the remote, against what a user would type for
// the same: add, commit, fetch and push.
void BM_SyncedCommitAgainstAddCommitFetchPush(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    orv::bench::SideBySide timings;
    std::size_t round = 0;
    for (auto _ : state) {
        const bool ok = timings.round([&] { return warm.commit(std::to_string(++round)); },
                                      [&] {
                                          return warm.plain_commit(std::to_string(++round)) &&
                                                 warm.plain_fetch_and_push();
                                      });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    if (!SyncedHome::synced_cleanly()) {
        state.SkipWithError("a sync failed; rounds after it were held back");
    }
    timings.report(state);
}
BENCHMARK(BM_SyncedCommitAgainstAddCommitFetchPush)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// The sync alone on a branch with nothing new, against a user's fetch and push.
void BM_SyncWithNothingNewAgainstFetchAndPush(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    orv::bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                orv::sync::sync_after_commit("a-quill", warm.worktree);
                return true;
            },
            [&] { return warm.plain_fetch_and_push(); });
        if (!ok) {
            state.SkipWithError("fetch or push failed");
            return;
        }
    }
    if (!SyncedHome::synced_cleanly()) {
        state.SkipWithError("a sync failed");
    }
    timings.report(state);
}
BENCHMARK(BM_SyncWithNothingNewAgainstFetchAndPush)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
