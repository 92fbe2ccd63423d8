// Commits on a busy machine: this process and its git runs pinned to two processors beside many
// busy processes (a load of 100 and more), the library's payload commit next to plain `git add` +
// `git commit`, and next to the same two runs with the fixed 500 ms limit each run once had. It
// counts the commits that failed of each; plain git has no limit, so it fails none.
//
//   bench_busy_machine [--benchmark_filter=...]
//   ORV_BENCH_LOADERS=100 ORV_BENCH_ROUNDS=32 ORV_BENCH_LOAD=100   (the defaults)

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.hpp"
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include <orv/platform/contention.hpp>
#include <orv/platform/fs.hpp>
#include "side_by_side.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;

int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The last two processors this process may use, for it and its loaders; the rest of the
// machine (shared with others) is left alone.
cpu_set_t two_processors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    (void)::sched_getaffinity(0, sizeof usable, &usable);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
        if (CPU_ISSET(cpu, &usable)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

// Busy processes on the chosen processors for as long as the value lives.
class Loaders {
  public:
    Loaders(int count, const cpu_set_t& processors) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                (void)::sched_setaffinity(0, sizeof processors, &processors);
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~Loaders() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Loaders(const Loaders&) = delete;
    Loaders& operator=(const Loaders&) = delete;

  private:
    std::vector<pid_t> pids_;
};

// The two runs of a payload commit as the library made them before its limits followed the work
// and the machine: 500 ms each.
bool fixed_limit_commit(const fs::path& worktree) {
    const auto run = [&](std::vector<std::string> args, std::optional<std::string> input) {
        return git::run_git({.place = git::Place::Worktree,
                             .dir = worktree,
                             .args = std::move(args),
                             .input = std::move(input),
                             .limit = git::limits::kPayloadRun,
                             .takes_locks = true})
            .has_value();
    };
    return run({"--literal-pathspecs", "add", "--", "bench.md"}, std::nullopt) &&
           run({"commit", "--quiet", "--allow-empty-message", "-F", "-"}, std::string("bench"));
}

void BM_CommitsOnABusyMachine(benchmark::State& state) {
    orv::testing::TestHome home;
    const fs::path project = home.root() / "project";
    const fs::path before = fs::current_path();
    if (!bench::make_project(project)) {
        state.SkipWithError("could not make the project");
        return;
    }
    fs::current_path(project);
    auto worktree = tracked::ensure_agent_worktree("quill");
    if (!worktree) {
        state.SkipWithError("could not make the worktree");
        return;
    }
    const cpu_set_t processors = two_processors();
    cpu_set_t own;
    (void)::sched_getaffinity(0, sizeof own, &own);
    (void)::sched_setaffinity(0, sizeof processors, &processors);
    int round = 0;
    const auto change = [&] {
        (void)platform::write_file(*worktree / "bench.md", std::to_string(++round));
    };
    for (auto _ : state) {
        const Loaders loaders(setting("ORV_BENCH_LOADERS", 100), processors);
        // The one-minute average climbs to the load it is given over a minute or two.
        const double wanted = setting("ORV_BENCH_LOAD", 100);
        for (int waited = 0; bench::load_average() < wanted && waited < 240; ++waited) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const double load_at_start = bench::load_average();
        const double contention = platform::cpu_contention();
        int library_failed = 0;
        int plain_failed = 0;
        int fixed_failed = 0;
        double library_ms = 0;
        double plain_ms = 0;
        const int rounds = setting("ORV_BENCH_ROUNDS", 32);
        const auto timed = [](auto&& commit, double& total) {
            const auto started = std::chrono::steady_clock::now();
            const bool ok = commit();
            total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               started)
                         .count();
            return ok;
        };
        for (int i = 0; i < rounds; ++i) {
            change();
            library_failed +=
                timed(
                    [&] {
                        return tracked::commit_agent_payload(
                                   "quill", std::vector<std::string>{"bench.md"}, "bench")
                            .has_value();
                    },
                    library_ms)
                    ? 0
                    : 1;
            change();
            plain_failed +=
                timed(
                    [&] {
                        return bench::plain_git(*worktree, {"add", "bench.md"}) &&
                               bench::plain_git(
                                   *worktree, {"-c", "user.name=u", "-c", "user.email=u@u.invalid",
                                               "commit", "-q", "-m", "bench"});
                    },
                    plain_ms)
                    ? 0
                    : 1;
            change();
            fixed_failed += fixed_limit_commit(*worktree) ? 0 : 1;
        }
        state.counters["rounds"] = rounds;
        state.counters["library_failed"] = library_failed;
        state.counters["plain_failed"] = plain_failed;
        state.counters["fixed_500ms_failed"] = fixed_failed;
        state.counters["library_ms_mean"] = library_ms / rounds;
        state.counters["plain_ms_mean"] = plain_ms / rounds;
        state.counters["load_at_start"] = load_at_start;
        state.counters["load_at_end"] = bench::load_average();
        state.counters["contention"] = contention;
    }
    (void)::sched_setaffinity(0, sizeof own, &own);
    fs::current_path(before);
}
BENCHMARK(BM_CommitsOnABusyMachine)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
