// What the Windows backend's own helpers give (win.hpp): the extended form of a long path, the
// system's error texts in UTF-8, and the manifest every program carries.

#include <orv/platform/windows/win.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/lock.hpp>
#include "support/built_programs.hpp"

#ifdef _WIN32
#include <windows.h>

#include <orv/platform/windows/win.hpp>
#endif

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

using orv::testing::cli_program;
using orv::testing::scenario_program;
using orv::testing::test_child_program;
using orv::testing::writer_program;

TEST(WindowsPathTest, LongAbsolutePathsTakeTheExtendedForm) {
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
}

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

// Windows lets a program use long paths everywhere (std::filesystem, git's paths through the
// C runtime) only when its manifest says it can and the machine allows it.
TEST(WindowsProgramTest, EveryProgramDeclaresItselfLongPathAware) {
    wchar_t own[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    std::vector<fs::path> programs = {fs::path(own), path_from_utf8(scenario_program()),
                                      path_from_utf8(writer_program()),
                                      path_from_utf8(test_child_program())};
    if (!cli_program().empty()) {
        programs.push_back(path_from_utf8(cli_program()));
    }
    for (const fs::path& program : programs) {
        const std::string manifest = manifest_of(program);
        EXPECT_NE(manifest.find("<longPathAware"), std::string::npos)
            << path_to_utf8_lossy(program) << "\n"
            << manifest;
        EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos)
            << path_to_utf8_lossy(program);
    }
}

// The system's words for an error reach messages and stored reasons as UTF-8, without the line
// break the system ends them with, in the language the system speaks.
TEST(WindowsErrorTest, SystemTextsAreTheSystemsWordsInUtf8) {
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
}

}  // namespace
}  // namespace orv::platform
