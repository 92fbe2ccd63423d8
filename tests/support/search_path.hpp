#pragma once

// The programs on this process's search path: where they are found, and a search path without git.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace orv::testing {

// How programs are found on this operating system's search path.
#ifdef _WIN32
inline constexpr char kPathSeparator = ';';
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr char kPathSeparator = ':';
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// `name` as a program file in `dir`: with the platform's executable suffix.
inline fs::path program_in(const fs::path& dir, std::string_view name) {
    return dir / (std::string(name) + std::string(kExecutableSuffix));
}

// The search path this process started with, read once before any test changes it.
inline const std::string& original_search_path() {
    static const std::string path = [] {
        const char* value = std::getenv("PATH");
        return std::string(value ? value : "");
    }();
    return path;
}

// The program `name` on the search path this process started with, if there is one.
inline std::optional<fs::path> find_program(std::string_view name) {
    std::stringstream dirs(original_search_path());
    std::string dir;
    while (std::getline(dirs, dir, kPathSeparator)) {
        fs::path candidate = program_in(dir, name);
        std::error_code ec;
        if (!dir.empty() && fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The git the machine has, found on the search path this process started with.
inline fs::path real_git() {
    static const fs::path found = find_program("git").value_or(fs::path("/usr/bin/git"));
    return found;
}

// A search path on which no `git` can be found.
class NoGitOnPath {
  public:
    NoGitOnPath() : path_env_("PATH", dir_.path().string()) {}

  private:
    TempDir dir_;
    ScopedEnv path_env_;
};

}  // namespace orv::testing
