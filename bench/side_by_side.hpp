#pragma once

// Side-by-side measurement: the library's call and the plain commands a user would run for the
// same outcome, alternated within one benchmark so that both see the same machine state (caches,
// other load), with the per-variant medians reported as counters.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::bench {

// Starts `program` with `args` through posix_spawnp, its output streams on /dev/null, and waits
// for it with waitpid: the least a C++ program can do to run a command. True on exit status 0.
inline bool spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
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

// Times of the two variants of one benchmark, one sample of each per iteration.
class SideBySide {
  public:
    // Runs `first` then `second` on even iterations and the other way round on odd ones, so that
    // neither always runs on what the other left warm. Each returns false to stop the benchmark.
    template <typename Library, typename Plain>
    bool round(Library&& library, Plain&& plain) {
        const bool library_first = (rounds_++ % 2) == 0;
        return library_first ? (time(library, library_ms_) && time(plain, plain_ms_))
                             : (time(plain, plain_ms_) && time(library, library_ms_));
    }

    // library_ms / plain_ms: medians in milliseconds; ratio: the medians' quotient.
    void report(benchmark::State& state) {
        const double library = median(library_ms_);
        const double plain = median(plain_ms_);
        state.counters["library_ms"] = library;
        state.counters["plain_ms"] = plain;
        state.counters["ratio"] = plain > 0 ? library / plain : 0;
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

    std::size_t rounds_ = 0;
    std::vector<double> library_ms_;
    std::vector<double> plain_ms_;
};

}  // namespace orv::bench
