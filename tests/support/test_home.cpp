#include "support/test_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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
}  // namespace orv::testing
