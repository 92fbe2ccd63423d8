#pragma once

// What the process tests share: a child run to its end, and (on Linux) the signal state of the
// thread that starts it.

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/platform/process.hpp>
#include "support/fake_programs.hpp"

namespace orv::testing {

inline platform::Finished run_child(const platform::LaunchSpec& launch,
                                    std::optional<std::string_view> input = {}) {
    auto finished = platform::run_to_end(launch, input);
    EXPECT_TRUE(finished.has_value()) << finished.error().error.debug();
    return finished.value_or(platform::Finished{});
}

inline platform::Finished run_child(std::vector<std::string> steps,
                                    std::optional<std::string_view> input = {}) {
    return run_child(orv::testing::test_child(std::move(steps)), input);
}

inline std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) {
        text += (text.empty() ? "" : " ") + step;
    }
    return text;
}

#ifndef _WIN32
// Waits until the child has exited, without reaping it and without touching its pipes.
inline void wait_until_exited(const platform::Child& child) {
    siginfo_t info{};
    ASSERT_EQ(
        ::waitid(P_PID, static_cast<id_t>(platform::process_id(child)), &info, WEXITED | WNOWAIT),
        0);
}

// Restores every signal's disposition in the process and this thread's signal mask.
class SignalStateGuard {
  public:
    SignalStateGuard() {
        for (int signal = 1; signal < NSIG; ++signal) {
            known_[signal] = ::sigaction(signal, nullptr, &actions_[signal]) == 0;
        }
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~SignalStateGuard() {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (known_[signal]) {
                ::sigaction(signal, &actions_[signal], nullptr);
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    SignalStateGuard(const SignalStateGuard&) = delete;
    SignalStateGuard& operator=(const SignalStateGuard&) = delete;

  private:
    std::array<struct sigaction, NSIG> actions_{};
    std::array<bool, NSIG> known_{};
    sigset_t mask_{};
};

// A signal mask of /proc/<pid>/status ("SigBlk", "SigCgt", ...).
inline unsigned long long status_mask(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":");
    if (at == std::string::npos) {
        ADD_FAILURE() << field << " missing in " << status;
        return ~0ULL;
    }
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}
#endif  // !_WIN32

}  // namespace orv::testing
