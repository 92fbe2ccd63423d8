#include <orv/platform/limited_run.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <orv/platform/process.hpp>
#include <orv/platform/watchdog.hpp>
#include "support/fake_programs.hpp"
#include "support/process_probe.hpp"

namespace orv::platform {
namespace {

using orv::testing::is_running;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a limited run does with its input: the limit covers writing it too.
TEST(RunLimitedTest, LargeInputThroughCatComesBackWhole) {
    LaunchSpec launch = orv::testing::test_child({"cat"});
    launch.input = Stdio::Pipe;
    const std::string input(1 << 20, 'i');
    auto run = run_limited(launch, input, 2s);
    ASSERT_TRUE(run.has_value()) << run.error().debug();
    ASSERT_TRUE(run->finished.has_value()) << run->finished.error().debug();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->finished->out.size(), input.size());
    EXPECT_EQ(run->finished->out, input);
}

TEST(RunLimitedTest, ChildThatNeverReadsItsInputEndsAtTheLimit) {
    LaunchSpec launch = orv::testing::test_child({"sleep", "30000"});
    launch.input = Stdio::Pipe;
    const auto limit = 300ms;
    const auto started = Clock::now();
    auto run = run_limited(launch, std::string(1 << 20, 'i'), limit);
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(run.has_value()) << run.error().debug();
    EXPECT_TRUE(run->timed_out);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 2s);
}

// A real child for the watchdog to guard: a sleeper that only ends when it is killed.
class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_process(orv::testing::test_child({"sleep", "30000"}));
        ASSERT_TRUE(started.has_value()) << started.error().debug();
        child_.emplace(std::move(*started));
    }

    bool child_running() const { return is_running(process_id(*child_)); }

    std::optional<Child> child_;
};

TEST_F(WatchdogTest, NoticeInTimeWakesItAtOnceAndSparesTheChild) {
    Watchdog watchdog(*child_, 20s);
    const auto started = Clock::now();
    EXPECT_FALSE(watchdog.finish());
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(watchdog.finish());
    EXPECT_TRUE(child_running());
}

TEST_F(WatchdogTest, ExpiredLimitEndsTheChild) {
    Watchdog watchdog(*child_, 100ms);
    const auto finished = wait_for_exit(*child_);
    EXPECT_TRUE(watchdog.finish());
    ASSERT_TRUE(finished.has_value());
#ifdef _WIN32
    EXPECT_FALSE(finished->status.success());  // a job ended from outside: no signal to tell
#else
    EXPECT_TRUE(finished->status.by_signal);
    EXPECT_EQ(finished->status.code, SIGKILL);
#endif
}

// One thread watches every run. A run with a shorter limit that starts while another's longer
// limit runs is still ended at its own limit, and the other is left alone.
TEST_F(WatchdogTest, ShorterLimitStartedLaterIsEndedFirst) {
    auto started = start_process(orv::testing::test_child({"sleep", "30000"}));
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    Child hasty_child = std::move(*started);
    Watchdog patient(*child_, 20s);
    const auto start = Clock::now();
    Watchdog hasty(hasty_child, 200ms);

    const auto finished = wait_for_exit(hasty_child);

    EXPECT_TRUE(hasty.finish());
    ASSERT_TRUE(finished.has_value());
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(patient.finish());
    EXPECT_TRUE(child_running());
}

TEST_F(WatchdogTest, DestroyingItUnfinishedSendsTheNotice) {
    const auto started = Clock::now();
    { Watchdog watchdog(*child_, 20s); }
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(child_running());
}

}  // namespace
}  // namespace orv::platform
