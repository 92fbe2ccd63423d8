// The cost of a payload commit with sync enabled towards a bare remote on disk (the commit, then
// the sync's git runs), and of the sync alone on a branch with nothing new, each next to the
// commands a user would type for the same outcome and next to the library's own git runs started
// bare; one agent's sync among 2,000 synced agents; and the sync after another machine pushed,
// next to the pull with rebase and push a user would type.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/sync.hpp>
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

// A warm home: bootstrapped, sync enabled towards a bare remote beside it, quill's worktree
// wired to it and its branch already pushed once, `other_agents` more agents synced there too, the
// process working in a small repository whose last commit is not brand new, and the machine's
// name its own.
struct SyncedHome {
    TestHome home;
    ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path remote = home.root() / "remote.git";
    fs::path project = home.root() / "project";
    fs::path before = fs::current_path();
    fs::path worktree;
    std::size_t round = 0;
    bool ready = false;

    explicit SyncedHome(std::size_t other_agents = 0) {
        if (!bench::make_project(project) || !bench::make_bare_remote(remote) ||
            !bench::enable_sync_to(remote)) {
            return;
        }
        fs::current_path(project);
        if (other_agents > 0 && !bench::add_agents_in_bulk(other_agents, &remote)) {
            return;
        }
        auto ensured = tracked::ensure_agent_worktree("quill");
        if (!ensured) {
            return;
        }
        worktree = *ensured;
        ready = commit() && synced_cleanly();
    }
    ~SyncedHome() { fs::current_path(before); }

    void change() { (void)platform::write_file(worktree / "bench.md", std::to_string(++round)); }
    // The payload commit (or a person's add and commit) of a change made before.
    bool commit_change() {
        return tracked::commit_agent_payload("quill", std::vector<std::string>{"bench.md"}, "bench")
            .has_value();
    }
    bool commit() {
        change();
        return commit_change();
    }
    bool plain_commit() {
        return bench::plain_git(worktree, {"add", "bench.md"}) &&
               bench::plain_git(worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                           "commit", "-q", "-m", "bench"});
    }
    bool plain_fetch_and_push() const {
        return bench::plain_git(worktree, {"fetch", "-q", "origin", "a-quill"}) &&
               bench::plain_git(worktree, {"push", "-q", "origin", "a-quill"});
    }
    void sync() const { sync::sync_after_commit("a-quill", worktree); }
    // A failed sync backs off, and every later round would then skip the sync it is meant to
    // measure.
    static bool synced_cleanly() { return owlery::load_sync_settings().consecutive_failures == 0; }
    std::vector<std::vector<std::string>> runs_of_a_commit() {
        bench::RecordedGitRuns recorded;
        return commit() ? recorded.runs() : std::vector<std::vector<std::string>>{};
    }
    std::vector<std::vector<std::string>> runs_of_a_sync() const {
        bench::RecordedGitRuns recorded;
        sync();
        return recorded.runs();
    }
};

void report(benchmark::State& state, bench::SideBySide& timings, const std::string& label) {
    if (!SyncedHome::synced_cleanly()) {
        state.SkipWithError("a sync failed; rounds after it were held back");
        return;
    }
    timings.report(state);
    state.SetLabel(label);
}

// A payload commit with sync on and nothing new on the remote, against what a user would type for
// the same: add, commit, fetch and push.
void BM_SyncedCommitAgainstAddCommitFetchPush(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok =
            timings.round([&] { return warm.commit_change(); },
                          [&] { return warm.plain_commit() && warm.plain_fetch_and_push(); },
                          [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    report(state, timings, "library runs: " + bench::subcommands(warm.runs_of_a_commit()));
}
BENCHMARK(BM_SyncedCommitAgainstAddCommitFetchPush)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// The same commit against the library's own git runs started bare.
void BM_SyncedCommitAgainstItsOwnGitSequence(benchmark::State& state) {
    SyncedHome warm;
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    const bench::Replay replay(warm.runs_of_a_commit(), warm.worktree);
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round([&] { return warm.commit_change(); },
                                      [&] { return replay(); }, [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    report(state, timings, "replayed: " + bench::subcommands(replay.runs));
}
BENCHMARK(BM_SyncedCommitAgainstItsOwnGitSequence)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// The sync alone on a branch with nothing new, against a user's fetch and push, in a home of 1
// agent or among 2,000 synced agents (whose branches the remote has too).
void BM_SyncWithNothingNewAgainstFetchAndPush(benchmark::State& state) {
    SyncedHome warm(static_cast<std::size_t>(state.range(0)));
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                warm.sync();
                return true;
            },
            [&] { return warm.plain_fetch_and_push(); });
        if (!ok) {
            state.SkipWithError("fetch or push failed");
            return;
        }
    }
    report(state, timings, "library runs: " + bench::subcommands(warm.runs_of_a_sync()));
}
BENCHMARK(BM_SyncWithNothingNewAgainstFetchAndPush)
    ->Arg(0)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// A payload commit with sync on in a home of many agents that all sync to one remote, against a
// person's add, commit and push in the same worktree. The remote holds every agent's branch; a
// hosted remote keeps its refs packed (its own housekeeping), so with range(1) set the remote's
// refs are packed before the rounds, and left as the pushes made them (one file each) without.
void BM_SyncedCommitAmongAgentsAgainstAddCommitPush(benchmark::State& state) {
    SyncedHome warm(static_cast<std::size_t>(state.range(0)));
    if (!warm.ready) {
        state.SkipWithError("could not set up a synced home");
        return;
    }
    if (state.range(1) != 0 && !bench::plain_git(warm.remote, {"pack-refs", "--all"})) {
        state.SkipWithError("could not pack the remote's refs");
        return;
    }
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] { return warm.commit_change(); },
            [&] {
                return warm.plain_commit() &&
                       bench::plain_git(warm.worktree, {"push", "-q", "origin", "a-quill"});
            },
            [&] { warm.change(); });
        if (!ok) {
            state.SkipWithError("a commit failed");
            return;
        }
    }
    report(state, timings, "library runs: " + bench::subcommands(warm.runs_of_a_commit()));
}
BENCHMARK(BM_SyncedCommitAmongAgentsAgainstAddCommitPush)
    ->ArgNames({"agents", "remote_packed"})
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// A person's clone of a remote on disk, and another machine pushing to the same branch: the
// plain side of the benchmark below.
struct PlainClone {
    fs::path remote;
    fs::path mine;
    fs::path other;
    bool ready = false;

    explicit PlainClone(const fs::path& root)
        : remote(root / "plain.git"), mine(root / "mine"), other(root / "theirs") {
        ready = bench::make_bare_remote(remote) &&
                bench::plain_git(root, {"clone", "-q", remote.string(), mine.string()}) &&
                bench::plain_git(mine, {"checkout", "-q", "-b", "a-quill"}) &&
                (write(mine / "notes.md", "notes\n"), true) && commit(mine, "notes.md") &&
                bench::plain_git(mine, {"push", "-q", "origin", "a-quill"}) &&
                bench::plain_git(root,
                                 {"clone", "-q", "-b", "a-quill", remote.string(), other.string()});
    }
    static void write(const fs::path& file, const std::string& text) {
        (void)platform::write_file(file, text);
    }
    static bool commit(const fs::path& clone, const std::string& file) {
        return bench::plain_git(clone, {"add", file}) &&
               bench::plain_git(clone, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                        "commit", "-q", "-m", file});
    }
};

// Another machine's commit on the remote's branch (from a clone of its own, `pulling` first), and
// a commit of the agent's own that has not been synced: the state a sync meets after another
// machine pushed. The worktree holds an uncommitted edit and an untracked draft throughout.
bool another_machine_pushes(const fs::path& other, std::size_t round) {
    const std::string file = "theirs-" + std::to_string(round) + ".md";
    PlainClone::write(other / file, file);
    return bench::plain_git(other, {"-c", "user.name=o", "-c", "user.email=o@o.invalid", "pull",
                                    "-q", "--no-rebase", "--no-edit", "origin", "a-quill"}) &&
           PlainClone::commit(other, file) &&
           bench::plain_git(other, {"push", "-q", "origin", "a-quill"});
}

// The sync that finds the remote moved on (the push refused, the fetch, the replay of the agent's
// commit onto the remote's in a scratch worktree, the branch and the worktree moved, the push),
// against what a person types for it: `git pull --rebase --autostash` and `git push`.
void BM_SyncAfterAnotherMachinePushedAgainstPullRebasePush(benchmark::State& state) {
    SyncedHome warm;
    PlainClone plain(warm.home.root());
    const fs::path library_other = warm.home.root() / "library-theirs";
    if (!warm.ready || !plain.ready ||
        !bench::plain_git(warm.home.root(), {"clone", "-q", "-b", "a-quill", warm.remote.string(),
                                             library_other.string()})) {
        state.SkipWithError("could not set up the homes");
        return;
    }
    for (const fs::path& worktree : {warm.worktree, plain.mine}) {
        PlainClone::write(worktree / "draft.md", "a draft\n");
        PlainClone::write(worktree / "bench.md", "being edited\n");
    }
    std::size_t round = 0;
    bool library_ready = false;
    bool plain_ready = false;
    const auto prepare = [&] {
        ++round;
        if (!library_ready) {
            PlainClone::write(warm.worktree / "mine.md", std::to_string(round));
            library_ready =
                another_machine_pushes(library_other, round) &&
                tracked::commit_agent_paths("quill", std::vector<std::string>{"mine.md"}, "mine",
                                            std::chrono::milliseconds(5000))
                    .has_value();
        }
        if (!plain_ready) {
            PlainClone::write(plain.mine / "mine.md", std::to_string(round));
            plain_ready = another_machine_pushes(plain.other, round) &&
                          PlainClone::commit(plain.mine, "mine.md");
        }
    };
    bench::SideBySide timings;
    for (auto _ : state) {
        const bool ok = timings.round(
            [&] {
                warm.sync();
                library_ready = false;
                return SyncedHome::synced_cleanly();
            },
            [&] {
                plain_ready = false;
                return bench::plain_git(
                           plain.mine, {"-c", "user.name=u", "-c", "user.email=u@u.invalid", "pull",
                                        "-q", "--rebase", "--autostash", "origin", "a-quill"}) &&
                       bench::plain_git(plain.mine, {"push", "-q", "origin", "a-quill"});
            },
            prepare);
        if (!ok) {
            state.SkipWithError("a sync or a pull failed");
            return;
        }
    }
    prepare();
    bench::RecordedGitRuns recorded;
    warm.sync();
    report(state, timings, "library runs: " + bench::subcommands(recorded.runs()));
}
BENCHMARK(BM_SyncAfterAnotherMachinePushedAgainstPullRebasePush)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
