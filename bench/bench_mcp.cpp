// What a commit costs through `orv mcp`: a `tools/call` of `commit` written to a running server's
// standard input and its answer read back, as an MCP client sees it (the request's JSON, the pipe
// each way, the server's checks and its JSON), beside the C++ call ops::commit_and_sync in this
// process and `git add` + `git commit` (+ `git push`) typed by hand. Every round runs each once,
// the order turning from round to round, each on an agent of its own; with sync on, every commit
// also pushes to a bare remote on disk. A `ping` round trip times the protocol alone, and the check
// each call makes that its agent still exists (the command line's, in this process) is timed on
// its own.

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
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/cli/commands.hpp>
#include <orv/ops/commit.hpp>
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
using Json = nlohmann::ordered_json;

// A running `orv mcp --agent ID`, a pipe each way, its session begun.
class McpServer {
  public:
    McpServer(const fs::path& home, const std::string& agent) {
        int to_server[2];
        int from_server[2];
        if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
        std::vector<std::string> texts = {
            bench::cli_program(), "--home", home.string(), "mcp", "--agent", agent};
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(to_server[0]);
        ::close(from_server[1]);
        if (rc != 0) {
            ::close(to_server[1]);
            ::close(from_server[0]);
            pid_ = -1;
            return;
        }
        requests_ = ::fdopen(to_server[1], "w");
        answers_ = ::fdopen(from_server[0], "r");
        ready_ = ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                     R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                     R"("clientInfo":{"name":"bench","version":"1"}}})")
                     .has_value() &&
                 tell(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~McpServer() {
        if (requests_ != nullptr) {
            std::fclose(requests_);  // the end of its input ends the session
        }
        if (answers_ != nullptr) {
            std::fclose(answers_);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::free(line_);
    }
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    bool ready() const { return ready_; }

    bool tell(const std::string& message) {
        return requests_ != nullptr && std::fputs((message + "\n").c_str(), requests_) >= 0 &&
               std::fflush(requests_) == 0;
    }

    // The answer to one request, parsed.
    std::optional<Json> ask(const std::string& request) {
        if (!tell(request) || answers_ == nullptr || ::getline(&line_, &capacity_, answers_) < 0) {
            return std::nullopt;
        }
        Json answer = Json::parse(line_, nullptr, false);
        return answer.is_discarded() ? std::nullopt : std::optional<Json>(std::move(answer));
    }

    // One commit through the server; true when it committed and, with sync on, pushed.
    bool commit() {
        const auto answer = ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                                R"(,"method":"tools/call","params":{"name":"commit",)"
                                R"("arguments":{"paths":["bench.md"],"message":"bench"}}})");
        if (!answer || !answer->contains("result")) {
            return false;
        }
        const Json& result = answer->at("result");
        if (result.value("isError", true)) {
            std::fprintf(stderr, "mcp commit: %s\n", result.dump().c_str());
            return false;
        }
        const std::string outcome = result.at("structuredContent").at("sync").at("outcome");
        return !result.at("structuredContent").at("commit").is_null() &&
               (outcome == "off" || outcome == "pushed");
    }

    bool ping() {
        const auto answer =
            ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":"ping"})");
        return answer && answer->contains("result");
    }

  private:
    pid_t pid_ = -1;
    std::FILE* requests_ = nullptr;
    std::FILE* answers_ = nullptr;
    char* line_ = nullptr;
    std::size_t capacity_ = 0;
    long id_ = 0;
    bool ready_ = false;
};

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

// A warm home: the process (and the server, started in it) working inside a small project, one
// agent per way in, each with a first commit made, sync on or off.
struct EveryWayIn {
    orv::testing::TestHome home;
    orv::testing::ScopedEnv machine{"COMPUTERNAME", std::nullopt};
    fs::path project = home.root() / "project";
    fs::path before = fs::current_path();
    std::optional<McpServer> server;
    fs::path cpp_worktree, mcp_worktree, plain_worktree;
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
        auto worktree = [](const char* id) {
            return tracked::ensure_agent_worktree(id).value_or(fs::path());
        };
        cpp_worktree = worktree("cpp");
        mcp_worktree = worktree("mcp");
        plain_worktree = worktree("plain");
        server.emplace(home.home(), "mcp");
        ready = !cpp_worktree.empty() && !mcp_worktree.empty() && !plain_worktree.empty() &&
                server->ready() && change(cpp_worktree) && cpp() && change(mcp_worktree) &&
                server->commit() && change(plain_worktree) && plain(sync);
    }
    ~EveryWayIn() {
        server.reset();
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
    bool plain(bool sync) {
        return bench::plain_git(plain_worktree, {"add", "bench.md"}) &&
               bench::plain_git(plain_worktree,
                                {"-c", "user.name=u", "-c", "user.email=u@u.invalid", "commit",
                                 "-q", "-m", "bench"}) &&
               (!sync || bench::plain_git(plain_worktree, {"push", "-q", "origin", "a-plain"}));
    }
};

void BM_CommitThroughMcp(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    EveryWayIn home(sync);
    if (!home.ready) {
        state.SkipWithError("could not set up a warm home (or start orv mcp)");
        return;
    }
    const double load_at_start = bench::load_average();
    std::array<Samples, 5> samples = {Samples{"cpp", {}}, Samples{"mcp", {}}, Samples{"plain", {}},
                                      Samples{"mcp_ping", {}}, Samples{"agent_check", {}}};
    const std::array<std::function<std::optional<double>()>, 5> variants = {
        [&] {
            return home.change(home.cpp_worktree) ? timed([&] { return home.cpp(); })
                                                  : std::nullopt;
        },
        [&] {
            return home.change(home.mcp_worktree) ? timed([&] { return home.server->commit(); })
                                                  : std::nullopt;
        },
        [&] {
            return home.change(home.plain_worktree) ? timed([&] { return home.plain(sync); })
                                                    : std::nullopt;
        },
        [&] { return timed([&] { return home.server->ping(); }); },
        [&] { return timed([&] { return cli::unknown_agent("mcp").empty(); }); },
    };
    std::size_t rounds = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const std::size_t which = (rounds + i) % variants.size();
            const std::optional<double> ms = variants[which]();
            if (!ms) {
                state.SkipWithError(("a call failed: " + samples[which].name).c_str());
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
    state.counters["mcp_per_cpp"] = cpp > 0 ? samples[1].median() / cpp : 0;
    state.counters["load_start"] = load_at_start;
    state.counters["load_end"] = bench::load_average();
    state.SetLabel(sync ? "sync on, bare remote on disk" : "sync off");
}
BENCHMARK(BM_CommitThroughMcp)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
