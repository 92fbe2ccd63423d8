// The limits that follow the work: a payload's runs get more time for more bytes and paths, from
// the base a few small files get, and never more than the longest.

#include <orv/git/limits.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace orv::git::limits {
namespace {

using namespace std::chrono_literals;

TEST(PayloadLimitTest, GrowsWithBytesAndPathsAndStaysBounded) {
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        milliseconds base;
        std::uint64_t bytes;
        std::uint64_t paths;
        milliseconds limit;
    } cases[] = {
        {"nothing", 500ms, 0, 0, 500ms},
        {"one small file", 500ms, 100, 1, 502ms},
        {"a MiB", 500ms, kMiB, 1, 752ms},
        {"half a MiB", 500ms, kMiB / 2, 0, 625ms},
        {"64 MiB", 500ms, 64 * kMiB, 1, 16502ms},
        {"10,000 small files", 500ms, 10000 * 100, 10000, 20738ms},
        {"a GiB", 500ms, 1024 * kMiB, 1, kPayloadLongest},
        {"every byte there is", 500ms, kMost, kMost, kPayloadLongest},
        {"the migration's base", 2000ms, kMiB, 3, 2256ms},
        {"a base above the longest", 200s, kMost, kMost, 200s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_limit(c.base, c.bytes, c.paths), c.limit) << c.name;
    }
    // A busy machine multiplies the idle limit, within bounds.
    const struct {
        double contention;
        milliseconds limit;
    } busy[] = {{1.0, 502ms}, {0.2, 502ms}, {10.0, 5020ms}, {55.5, 27861ms}, {1e9, 30120ms}};
    for (const auto& b : busy) {
        EXPECT_EQ(payload_limit(500ms, 100, 1, b.contention), b.limit) << b.contention;
    }
    EXPECT_EQ(payload_limit(500ms, 64 * kMiB, 1, 50.0), kPayloadLongest);
    // Plain git's own time here (docs/benchmarks.md) lies far inside.
    EXPECT_GT(payload_limit(kPayloadRun, 64 * kMiB, 1), 10 * 1536ms);
    EXPECT_GT(payload_limit(kPayloadRun, 10000 * 100, 10000), 10 * 1380ms);
}

}  // namespace
}  // namespace orv::git::limits
