#pragma once

// Side-by-side measurement: the library's call and the plain commands a user would run for the
// same outcome, alternated within one benchmark so that both see the same machine state (caches,
// other load), with the per-variant medians reported as counters, and the machine's load average
// at the start and at the end (the ratio is what to read; the load says how far to trust it).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orv::bench {

// The one-minute load average, as /proc/loadavg gives it (0 where it cannot be read).
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// NAME=VALUE entries: this process's environment with `extra` laid over it.
inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const auto& pair) { return pair.first == name; });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Starts `program` with `args` through posix_spawnp, its output streams on /dev/null, and waits
// for it with waitpid: the least a C++ program can do to run a command. True on exit status 0.
// `environment`: NAME=VALUE entries for the child instead of this process's own.
inline bool spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>* environment = nullptr) {
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (environment != nullptr) {
        env_texts = *environment;
        for (std::string& text : env_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                  environment != nullptr ? envp.data() : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `git -C <dir> <args>` as a user would type it.
inline bool plain_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    return spawn_and_wait("git", args);
}

// The git runs started from outside git while an object lives (those git starts for itself are
// left out), each as its argument list after "git", read from git's own event trace: recording
// costs no process of its own.
class RecordedGitRuns {
  public:
    RecordedGitRuns()
        : dir_(std::filesystem::temp_directory_path() /
               ("orv-bench-trace-" + std::to_string(::getpid()))),
          trace_(dir_ / "trace.json") {
        std::filesystem::create_directories(dir_);
        if (const char* old = std::getenv("GIT_TRACE2_EVENT")) {
            old_ = old;
        }
        ::setenv("GIT_TRACE2_EVENT", trace_.c_str(), 1);
    }
    ~RecordedGitRuns() {
        if (old_) {
            ::setenv("GIT_TRACE2_EVENT", old_->c_str(), 1);
        } else {
            ::unsetenv("GIT_TRACE2_EVENT");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RecordedGitRuns(const RecordedGitRuns&) = delete;
    RecordedGitRuns& operator=(const RecordedGitRuns&) = delete;

    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> found;
        std::ifstream in(trace_);
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_object() || event.value("event", "") != "start" ||
                event.value("sid", "/").find('/') != std::string::npos) {
                continue;
            }
            const auto& argv = event.at("argv");
            std::vector<std::string> args;
            for (std::size_t i = 1; i < argv.size(); ++i) {
                args.push_back(argv[i].get<std::string>());
            }
            found.push_back(std::move(args));
        }
        return found;
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path trace_;
    std::optional<std::string> old_;
};

// The subcommand of a run's arguments: the first word after the "-C <dir>" and "-c <setting>"
// pairs and one-word options that lead it.
inline std::string subcommand_of(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with("-")) {
        i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
    }
    return i < args.size() ? args[i] : std::string();
}

// The subcommands of runs, joined by blanks ("add commit push"), for a benchmark's label.
inline std::string subcommands(const std::vector<std::vector<std::string>>& runs) {
    std::string joined;
    for (const auto& run : runs) {
        joined += (joined.empty() ? "" : " ") + subcommand_of(run);
    }
    return joined;
}

// Times of the two variants of one benchmark, one sample of each per iteration.
class SideBySide {
  public:
    SideBySide() : load_at_start_(load_average()) {}

    // Runs `first` then `second` on even iterations and the other way round on odd ones, so that
    // neither always runs on what the other left warm. Each returns false to stop the benchmark.
    template <typename Library, typename Plain>
    bool round(Library&& library, Plain&& plain) {
        return round(library, plain, [] {});
    }
    // The same, with `prepare` (a change to commit, say) run before each side, untimed: writing
    // over a file costs some milliseconds on ext4, which flushes a truncated file as it is closed.
    template <typename Library, typename Plain, typename Prepare>
    bool round(Library&& library, Plain&& plain, Prepare&& prepare) {
        const bool library_first = (rounds_++ % 2) == 0;
        const auto run = [&](auto& variant, std::vector<double>& samples) {
            prepare();
            return time(variant, samples);
        };
        return library_first ? (run(library, library_ms_) && run(plain, plain_ms_))
                             : (run(plain, plain_ms_) && run(library, library_ms_));
    }

    // library_ms / plain_ms: medians in milliseconds; ratio: the medians' quotient.
    void report(benchmark::State& state) {
        const double library = median(library_ms_);
        const double plain = median(plain_ms_);
        state.counters["library_ms"] = library;
        state.counters["plain_ms"] = plain;
        state.counters["ratio"] = plain > 0 ? library / plain : 0;
        state.counters["load_start"] = load_at_start_;
        state.counters["load_end"] = load_average();
    }

  private:
    template <typename Variant>
    static bool time(Variant& variant, std::vector<double>& samples) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = variant();
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        return ok;
    }
    static double median(std::vector<double> samples) {
        if (samples.empty()) {
            return 0;
        }
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        return samples[samples.size() / 2];
    }

    double load_at_start_ = 0;
    std::size_t rounds_ = 0;
    std::vector<double> library_ms_;
    std::vector<double> plain_ms_;
};

}  // namespace orv::bench
