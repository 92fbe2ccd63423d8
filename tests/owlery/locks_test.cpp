#include <orv/owlery/locks.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <orv/owlery/home.hpp>
#include "support/test_home.hpp"

namespace orv::owlery {
namespace {

using namespace std::chrono_literals;

// A held lock vouches for the directory its file lies in, on the thread that holds it and for as
// long as the outermost hold lasts: the steps inside an operation skip the looks its first hold
// made. Other directories, other threads and a lock let go learn nothing from it.
TEST(HomeLockTest, AHeldLockVouchesForItsDirectoryOnItsThreadOnly) {
    orv::testing::TestHome home;
    const Layout layout = home_layout();
    EXPECT_FALSE(holds_lock_in(layout.locks()));
    {
        auto outer = lock_worktree(layout, WorktreeKind::Agent, "quill", 0ms);
        ASSERT_TRUE(outer.has_value());
        EXPECT_TRUE(holds_lock_in(layout.locks()));
        EXPECT_FALSE(holds_lock_in(layout.home));
        EXPECT_FALSE(holds_lock_in(layout.seed()));
        bool on_another_thread = true;
        std::thread([&] { on_another_thread = holds_lock_in(layout.locks()); }).join();
        EXPECT_FALSE(on_another_thread);
        {
            auto inner = lock_worktree(layout, WorktreeKind::Agent, "quill", 0ms);
            ASSERT_TRUE(inner.has_value());
            auto repository = lock_repository(layout, 0ms);
            ASSERT_TRUE(repository.has_value());
        }
        EXPECT_TRUE(holds_lock_in(layout.locks()));
    }
    EXPECT_FALSE(holds_lock_in(layout.locks()));
    {
        auto settings = lock_settings(0ms);
        ASSERT_TRUE(settings.has_value());
        EXPECT_TRUE(holds_lock_in(layout.home));
        EXPECT_FALSE(holds_lock_in(layout.locks()));
    }
    EXPECT_FALSE(holds_lock_in(layout.home));
}

}  // namespace
}  // namespace orv::owlery
