// What only the Windows backend does: paths past the old 260-character limit, the manifest each
// program carries, and the system's error texts in UTF-8. Under Linux every case skips.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/lock.hpp>
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>

#include <orv/platform/windows/win.hpp>
#endif

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;

constexpr std::string_view kWindowsOnly = "the Windows backend";

TEST(WindowsPathTest, LongAbsolutePathsTakeTheExtendedForm) {
#ifndef _WIN32
    GTEST_SKIP() << kWindowsOnly;
#else
    // Steps of 50 characters, as a file system takes them; five make a path past the limit.
    const std::wstring step(50, L's');
    std::wstring deep;
    for (int i = 0; i < 5; ++i) {
        deep += L"\\" + step;
    }
    struct Case {
        std::wstring path;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {L"C:\\short\\path", L"C:\\short\\path"},
        {L"C:x" + deep, L"C:x" + deep},            // drive-relative: left to the system
        {L"relative" + deep, L"relative" + deep},  // relative: left to the system
        {L"C:\\x" + deep, L"\\\\?\\C:\\x" + deep},
        {L"c:/x/./y/../z" + deep + L"/", L"\\\\?\\c:\\x\\z" + deep},
        {L"C:\\..\\x" + deep, L"\\\\?\\C:\\x" + deep},
        {L"\\\\server\\share\\x" + deep, L"\\\\?\\UNC\\server\\share\\x" + deep},
        {L"\\\\server\\share\\..\\..\\x" + deep, L"\\\\?\\UNC\\server\\share\\x" + deep},
        {L"\\\\?\\C:\\x\\..\\y" + deep, L"\\\\?\\C:\\x\\..\\y" + deep},  // taken literally
        {L"\\\\.\\pipe\\x" + deep, L"\\\\.\\pipe\\x" + deep},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows::extended_path(fs::path(c.path)), c.expected)
            << windows::narrow_lossy(c.path);
    }
#endif
}

// A home deep in a user's profile leaves payload paths little room under the old limit; the
// backend's own file operations work past it whatever the machine's LongPathsEnabled says.
TEST(WindowsPathTest, FilesPastTheOldLimitAreWrittenReadReplacedMovedAndLocked) {
#ifndef _WIN32
    GTEST_SKIP() << kWindowsOnly;
#else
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
#endif
}

#ifdef _WIN32
// The manifest a program carries as its resource 1 of type RT_MANIFEST, or "".
std::string manifest_of(const fs::path& program) {
    const HMODULE module = ::LoadLibraryExW(
        program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return {};
    }
    std::string text;
    if (const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        if (const HGLOBAL loaded = ::LoadResource(module, found)) {
            text.assign(static_cast<const char*>(::LockResource(loaded)),
                        ::SizeofResource(module, found));
        }
    }
    ::FreeLibrary(module);
    return text;
}
#endif

// Windows lets a program use long paths everywhere (std::filesystem, git's paths through the
// C runtime) only when its manifest says it can and the machine allows it.
TEST(WindowsProgramTest, EveryProgramDeclaresItselfLongPathAware) {
#ifndef _WIN32
    GTEST_SKIP() << kWindowsOnly;
#else
    wchar_t own[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    std::vector<fs::path> programs = {fs::path(own), path_from_utf8(ORV_SCENARIO_EXE),
                                      path_from_utf8(ORV_WRITER_EXE),
                                      path_from_utf8(ORV_TEST_CHILD_EXE)};
#ifdef ORV_CLI_EXE
    programs.push_back(path_from_utf8(ORV_CLI_EXE));
#endif
    for (const fs::path& program : programs) {
        const std::string manifest = manifest_of(program);
        EXPECT_NE(manifest.find("<longPathAware"), std::string::npos)
            << path_to_utf8_lossy(program) << "\n"
            << manifest;
        EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos)
            << path_to_utf8_lossy(program);
    }
#endif
}

// The system's words for an error reach messages and stored reasons as UTF-8, without the line
// break the system ends them with, in the language the system speaks.
TEST(WindowsErrorTest, SystemTextsAreTheSystemsWordsInUtf8) {
#ifndef _WIN32
    GTEST_SKIP() << kWindowsOnly;
#else
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        wchar_t wide[512] = {};
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, wide, static_cast<DWORD>(std::size(wide)), nullptr);
        ASSERT_GT(length, 0u) << code;
        const std::string expected(
            base::trim(windows::narrow_lossy(std::wstring_view(wide, length))));

        const std::string text = windows::win32_error(code).message();
        EXPECT_EQ(text, expected) << code;
        EXPECT_TRUE(base::is_valid_utf8(text)) << code;
    }
#endif
}

}  // namespace
}  // namespace orv::platform
