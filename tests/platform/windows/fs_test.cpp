// Files past the old 260-character path limit, through the backend's own file operations.

#include <orv/platform/fs.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <orv/platform/lock.hpp>
#include <orv/platform/windows/win.hpp>
#include "support/files.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orv::testing::TempDir;

// A home deep in a user's profile leaves payload paths little room under the old limit; the
// backend's own file operations work past it whatever the machine's LongPathsEnabled says.
TEST(WindowsPathTest, FilesPastTheOldLimitWorkForEveryOperation) {
    TempDir dir;
    fs::path deep = dir.path();
    while (deep.native().size() < 280) {
        deep /= std::wstring(60, L'd');
        ASSERT_TRUE(::CreateDirectoryW(windows::extended_path(deep).c_str(), nullptr))
            << ::GetLastError();
    }
    const fs::path file = deep / "info.json";

    ASSERT_TRUE(write_file(file, "one").has_value());
    EXPECT_EQ(read_file(file).value_or(""), "one");
    EXPECT_EQ(read_regular_file(file, 100).value_or(""), "one");
    EXPECT_TRUE(modification_time(file).has_value());
    ASSERT_TRUE(replace_file_durably(file, "two").has_value());
    EXPECT_EQ(read_file(file).value_or(""), "two");
    ASSERT_TRUE(write_file(deep / "info.json.tmp", "three").has_value());
    ASSERT_TRUE(rename_over(deep / "info.json.tmp", file).has_value());
    EXPECT_EQ(read_file(file).value_or(""), "three");
    ASSERT_TRUE(rename_patiently(file, deep / "moved", 0ms).has_value());
    EXPECT_EQ(read_file(deep / "moved").value_or(""), "three");
    EXPECT_TRUE(lock_file(deep / "lock", 0ms).has_value());
}

}  // namespace
}  // namespace orv::platform
