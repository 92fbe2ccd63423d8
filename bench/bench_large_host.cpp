// A payload commit from a host process that holds much memory (agent runners hold models, caches
// and interpreters), sync off and sync on towards a bare remote on disk, each against the commands
// a person would type for the same outcome, started beside it from the same process. The typed
// commands start with posix_spawnp, which never copies the host's page tables; the library's own
// launcher must not either, or its cost grows with the host instead of with the work.

#include <benchmark/benchmark.h>

#include <cstddef>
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

// `mib` MiB of this process's memory, every page written, so that each is mapped and has its
// entry in the page tables (memory only reserved would cost a fork nothing).
std::vector<char> touched_memory(std::size_t mib) {
    std::vector<char> memory(mib << 20, 1);
    benchmark::DoNotOptimize(memory.data());
    return memory;
}

// A warm home in a host holding `host_mib`: bootstrapped, quill's worktree present with one
// commit made (synced when `synced`, to a bare remote beside the home), the process working in a
// small repository, and the machine's name its own.
struct HostWithHome {
    std::vector<char> host_memory;
    orv::testing::TestHome home;
    orv::testing::ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path remote = home.root() / "remote.git";
    fs::path project = home.root() / "project";
    fs::path before = fs::current_path();
    fs::path worktree;
    std::size_t round = 0;
    bool ready = false;

    HostWithHome(std::size_t host_mib, bool synced) : host_memory(touched_memory(host_mib)) {
        if (!bench::make_project(project) ||
            (synced && !(bench::make_bare_remote(remote) && bench::enable_sync_to(remote)))) {
            return;
        }
        fs::current_path(project);
        auto ensured = tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        change();
        ready = commit_change() && synced_cleanly();
    }
    ~HostWithHome() { fs::current_path(before); }
    HostWithHome(const HostWithHome&) = delete;
    HostWithHome& operator=(const HostWithHome&) = delete;

    void change() { (void)platform::write_file(worktree / "bench.md", std::to_string(++round)); }
    bool commit_change() {
        return tracked::commit_agent_payload("quill", std::vector<std::string>{"bench.md"}, "bench")
            .has_value();
    }
    bool plain_commit() const {
        return bench::plain_git(worktree, {"add", "bench.md"}) &&
               bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                           "commit", "-q", "-m", "bench"});
    }
    bool plain_push() const {
        return bench::plain_git(worktree, {"push", "-q", "origin", "a-quill"});
    }
    // A failed sync backs off, and every later round would then skip the sync it is meant to
    // measure.
    static bool synced_cleanly() { return owlery::load_sync_settings().consecutive_failures == 0; }
};

// Arguments: the host's memory in MiB, and whether sync is on. Sync off, the typed commands are
// `git add` and `git commit`; sync on, also `git push`, which is all the library runs when the
// remote takes the push (bench_sync types a fetch before the push as well).
void BM_CommitFromLargeHost(benchmark::State& state) {
    const bool synced = state.range(1) != 0;
    HostWithHome host(static_cast<std::size_t>(state.range(0)), synced);
    if (!host.ready) {
        state.SkipWithError("could not set up a warm home");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok =
            timings.round([&] { return host.commit_change(); },
                          [&] { return host.plain_commit() && (!synced || host.plain_push()); },
                          [&] { host.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    if (!HostWithHome::synced_cleanly()) {
        state.SkipWithError("a sync failed; rounds after it were held back");
        return;
    }
    timings.report(state);
    state.counters["host_mib"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CommitFromLargeHost)
    ->ArgNames({"host_mib", "sync"})
    ->ArgsProduct({{0, 1024, 4096}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
