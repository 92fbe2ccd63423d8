/*
 * Tests a lock on a file path that is taken with a limit on the wait. The lock is held as long as
 * the returned object lives, so the tests let go by destroying it. They cover a wait that
 * succeeds, one that runs out, a path that cannot be opened, and threads competing for one lock.
 */
#include <orv/platform/lock.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using orv::testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(FileLockTest, SecondTakerWaitsUntilTheFirstLetsGo) {
    TempDir dir;
    const auto path = dir.path() / "lock";
    // Held in an optional so that the other thread can let go with reset while this one waits.
    std::optional<FileLock> first;
    if (auto taken = lock_file(path, 1s)) {
        first.emplace(std::move(*taken));
    }
    ASSERT_TRUE(first.has_value());

    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    const auto started = Clock::now();
    auto second = lock_file(path, 10s);
    const auto waited = Clock::now() - started;
    release.join();

    ASSERT_TRUE(second.has_value()) << second.error().debug();
    // The release thread may begin its 200 ms sleep before started is read, so the measured wait
    // can be a little shorter.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 5s);
}

TEST(FileLockTest, PatienceRunsOutWithTimedOut) {
    TempDir dir;
    const auto path = dir.path() / "lock";
    auto first = lock_file(path, 1s);
    ASSERT_TRUE(first.has_value());
    const auto started = Clock::now();
    auto second = lock_file(path, 100ms);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, std::errc::timed_out);
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(FileLockTest, MissingDirectoryIsTheOpenError) {
    TempDir dir;
    auto lock = lock_file(dir.path() / "missing" / "lock", 100ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().code, std::errc::no_such_file_or_directory);
}

// Threads that take turns under the lock never overlap.
TEST(FileLockTest, HoldersNeverOverlap) {
    TempDir dir;
    const auto path = dir.path() / "lock";
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto lock = lock_file(path, 10s);
                if (!lock) {
                    ++failures;
                    // Without the lock this turn must not touch inside, or it would count as an
                    // overlap.
                    continue;
                }
                // fetch_add returns the count before adding: 0 means this thread is alone, 1 that
                // another holder is still inside.
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                std::this_thread::sleep_for(1ms);
                // Counted down while lock is still held, as it is destroyed at the end of the
                // turn; otherwise the next holder could see a stale 1.
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace orv::platform
