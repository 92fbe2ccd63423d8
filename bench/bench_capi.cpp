// What one commit costs through each way in, on one warm home: the C++ call ops::commit_and_sync,
// the C call orv_commit through the shared library, and orv.Home.commit in a Python process of
// its own (which times each call itself and reports it), beside `git add` + `git commit` typed by
// hand. The C call runs a second time in a process of its own driven as the Python one is (this
// program started again with --c-commit-loop), so that what the Python binding costs shows apart
// from what a process of its own does. Every round runs each once, the order turning from round to
// round, each on an agent of its own; with sync on, every commit also pushes to a bare remote on
// disk (and the hand typed variant runs `git push` too).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/orv.h>

#include <orv/ops/commit.hpp>
#include <orv/ops/control.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>
#include "bench_home.hpp"
#include "built_paths.hpp"
#include "side_by_side.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;

// A commit loop in a child with a pipe each way (bench/python_commit_loop.py, or this program's
// own --c-commit-loop): a line sent asks for one commit, the line that comes back is the call's
// own time in nanoseconds.
class LoopCommitter {
  public:
    LoopCommitter(std::vector<std::string> texts, const fs::path& home, const std::string& agent) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        texts.push_back(home.string());
        texts.push_back(agent);
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_texts =
            bench::environment_with({{"ORV_LIBRARY", bench::c_library()},
                                     {"PYTHONPATH", bench::python_package_dir()},
                                     {"PYTHONDONTWRITEBYTECODE", "1"}});
        std::vector<char*> envp;
        for (std::string& text : env_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (rc != 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            pid_ = -1;
            return;
        }
        requests_ = ::fdopen(to_child[1], "w");
        answers_ = ::fdopen(from_child[0], "r");
    }
    ~LoopCommitter() {
        if (requests_ != nullptr) {
            std::fclose(requests_);  // the end of its input ends the loop
        }
        if (answers_ != nullptr) {
            std::fclose(answers_);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    LoopCommitter(const LoopCommitter&) = delete;
    LoopCommitter& operator=(const LoopCommitter&) = delete;

    // The call's own time, in milliseconds; nothing when it failed.
    std::optional<double> commit() {
        if (requests_ == nullptr || answers_ == nullptr || std::fputs("commit\n", requests_) < 0 ||
            std::fflush(requests_) != 0) {
            return std::nullopt;
        }
        char line[512];
        if (std::fgets(line, sizeof line, answers_) == nullptr) {
            return std::nullopt;
        }
        char* end = nullptr;
        const double nanoseconds = std::strtod(line, &end);
        if (end == line) {
            std::fprintf(stderr, "commit loop: %s", line);
            return std::nullopt;
        }
        return nanoseconds / 1e6;
    }

  private:
    pid_t pid_ = -1;
    std::FILE* requests_ = nullptr;
    std::FILE* answers_ = nullptr;
};

// Samples of each variant, one per round.
struct Samples {
    std::string name;
    std::vector<double> ms;

    double median() const {
        if (ms.empty()) {
            return 0;
        }
        std::vector<double> sorted = ms;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        return sorted[sorted.size() / 2];
    }
};

template <typename Call>
std::optional<double> timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A warm home: the process working inside a small project, one agent per way in, each with a
// first commit made (a process's first commit learns what later ones keep), sync on or off.
struct EveryWayIn {
    TestHome home;
    ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path project = home.root() / "project";
    fs::path before = fs::current_path();
    orv_home* handle = nullptr;
    std::optional<LoopCommitter> python;
    std::optional<LoopCommitter> c_child;
    fs::path cpp_worktree, c_worktree, plain_worktree;
    std::size_t round = 0;
    bool ready = false;

    explicit EveryWayIn(bool sync) {
        if (!bench::make_project(project)) {
            return;
        }
        fs::current_path(project);
        if (sync && !(bench::make_bare_remote(home.root() / "remote.git") &&
                      bench::enable_sync_to(home.root() / "remote.git"))) {
            return;
        }
        if (orv_home_open(home.home().string().c_str(), &handle, nullptr) != ORV_OK) {
            return;
        }
        auto worktree = [](const char* id) {
            return tracked::ensure_agent_worktree(id).value_or(fs::path());
        };
        cpp_worktree = worktree("cpp");
        c_worktree = worktree("c");
        plain_worktree = worktree("plain");
        python.emplace(
            std::vector<std::string>{bench::python_program(), bench::python_commit_loop()},
            home.home(), "py");
        c_child.emplace(std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                                 "--c-commit-loop"},
                        home.home(), "c-child");
        ready = !cpp_worktree.empty() && !c_worktree.empty() && !plain_worktree.empty() &&
                change(cpp_worktree) && cpp() && change(c_worktree) && c() && python->commit() &&
                c_child->commit() && change(plain_worktree) && plain(sync);
    }
    ~EveryWayIn() {
        orv_home_close(handle);
        fs::current_path(before);
    }

    bool change(const fs::path& worktree) {
        return platform::write_file(worktree / "bench.md", std::to_string(++round)).has_value();
    }
    bool cpp() {
        const std::vector<std::string> paths = {"bench.md"};
        auto done = ops::commit_and_sync("cpp", paths, "bench");
        return done && done->commit &&
               (done->sync == ops::SyncAfterCommit::Off ||
                done->sync == ops::SyncAfterCommit::Pushed);
    }
    bool c() {
        const char* paths[] = {"bench.md"};
        orv_commit_result* result = nullptr;
        const bool done =
            orv_commit(handle, "c", paths, 1, "bench", &result, nullptr) == ORV_OK &&
            result->commit != nullptr &&
            (result->sync.outcome == ORV_SYNC_OFF || result->sync.outcome == ORV_SYNC_PUSHED);
        orv_commit_result_free(result);
        return done;
    }
    bool plain(bool sync) {
        return bench::plain_git(plain_worktree, {"add", "bench.md"}) &&
               bench::plain_git(plain_worktree,
                                {"-c", "user.name=u", "-c", "user.email=u@u.invalid", "commit",
                                 "-q", "-m", "bench"}) &&
               (!sync || bench::plain_git(plain_worktree, {"push", "-q", "origin", "a-plain"}));
    }
};

void BM_CommitEachWayIn(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    EveryWayIn home(sync);
    if (!home.ready) {
        state.SkipWithError("could not set up a warm home (or start the Python loop)");
        return;
    }
    const double load_at_start = bench::load_average();
    std::array<Samples, 5> samples = {Samples{"cpp", {}}, Samples{"c", {}}, Samples{"python", {}},
                                      Samples{"plain", {}}, Samples{"c_own_process", {}}};
    const std::array<std::function<std::optional<double>()>, 5> variants = {
        [&] {
            return home.change(home.cpp_worktree) ? timed([&] { return home.cpp(); })
                                                  : std::nullopt;
        },
        [&] {
            return home.change(home.c_worktree) ? timed([&] { return home.c(); }) : std::nullopt;
        },
        [&] { return home.python->commit(); },
        [&] {
            return home.change(home.plain_worktree) ? timed([&] { return home.plain(sync); })
                                                    : std::nullopt;
        },
        [&] { return home.c_child->commit(); },
    };
    std::size_t rounds = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const std::size_t which = (rounds + i) % variants.size();
            const std::optional<double> ms = variants[which]();
            if (!ms) {
                state.SkipWithError(("a commit failed: " + samples[which].name).c_str());
                return;
            }
            samples[which].ms.push_back(*ms);
        }
        ++rounds;
    }
    for (const Samples& each : samples) {
        state.counters[each.name + "_ms"] = each.median();
    }
    const double cpp = samples[0].median();
    state.counters["c_per_cpp"] = cpp > 0 ? samples[1].median() / cpp : 0;
    state.counters["python_per_cpp"] = cpp > 0 ? samples[2].median() / cpp : 0;
    const double c_own = samples[4].median();
    state.counters["python_per_c_own_process"] = c_own > 0 ? samples[2].median() / c_own : 0;
    state.counters["load_start"] = load_at_start;
    state.counters["load_end"] = bench::load_average();
    state.SetLabel(sync ? "sync on, bare remote on disk" : "sync off");
}
BENCHMARK(BM_CommitEachWayIn)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

// The C side of the second C variant: python_commit_loop.py's loop, in C through the shared
// library.
int c_commit_loop(const char* home_path, const char* agent_id) {
    orv_home* home = nullptr;
    orv_agent* agent = nullptr;
    if (orv_home_open(home_path, &home, nullptr) != ORV_OK ||
        orv_agent_ensure(home, agent_id, &agent, nullptr) != ORV_OK) {
        return 1;
    }
    const fs::path file = fs::path(agent->worktree) / "bench.md";
    char line[64];
    for (std::size_t round = 0; std::fgets(line, sizeof line, stdin) != nullptr; ++round) {
        (void)platform::write_file(file, "c " + std::to_string(round) + "\n");
        const char* paths[] = {"bench.md"};
        orv_commit_result* result = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const orv_code code = orv_commit(home, agent_id, paths, 1, "bench", &result, nullptr);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        if (code == ORV_OK && result->commit != nullptr) {
            std::printf("%lld\n", static_cast<long long>(elapsed.count()));
        } else {
            std::printf("error %d\n", static_cast<int>(code));
        }
        std::fflush(stdout);
        orv_commit_result_free(result);
    }
    orv_agent_free(agent);
    orv_home_close(home);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--c-commit-loop") {
        return c_commit_loop(argv[2], argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
