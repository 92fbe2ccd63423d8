// How busy this process's processors are: what the payload limits scale by.

#include <orv/platform/contention.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#endif

namespace orv::platform {
namespace {

TEST(CpuContentionTest, AtLeastOneAndCountsWhatRunsBesideUs) {
    EXPECT_GE(cpu_contention(), 1.0);
#ifndef _WIN32
    // Pinned to one processor beside four busy threads: at least four runnable per processor.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seen = cpu_contention();
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_GE(seen, 4.0);
#endif
}

}  // namespace
}  // namespace orv::platform
