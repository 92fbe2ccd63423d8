#include "support/test_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

namespace orv::testing {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// Before main, and so before any test changes the environment.
const std::string& kCallerInclude = caller_global_config_include();

// ORV_TEST_CWD: the directory the tests run from, when it is set (CI runs the suite once from a
// directory outside any git checkout, where a commit's stamp finds no project). Set before main,
// so that every test starts there.
const bool kMovedToTestCwd = [] {
    const auto dir = env_text("ORV_TEST_CWD");
    std::error_code ec;
    if (dir) {
        fs::current_path(*dir, ec);
    }
    return dir && !ec;
}();

}  // namespace

bool set_env_not_text(const std::string& name) {
#ifdef _WIN32
    // Both copies of the environment, as the backend keeps them in step; names here are ASCII.
    const std::wstring wide_name(name.begin(), name.end());
    const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    return ::_wputenv_s(wide_name.c_str(), value) == 0 &&
           ::SetEnvironmentVariableW(wide_name.c_str(), value) != 0;
#else
    return ::setenv(name.c_str(), "a\xFF", 1) == 0;
#endif
}

}  // namespace orv::testing
