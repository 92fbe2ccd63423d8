#pragma once

// A private home for the library, with a private global git configuration that still includes
// the one the tests were started with.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace orv::testing {

// The global git configuration this process was started with, as `[include]` lines: the file
// GIT_CONFIG_GLOBAL named, else the two files git reads by default. Read on the first call,
// which test_home.cpp makes before main and TestHome makes before it changes anything.
inline const std::string& caller_global_config_include() {
    static const std::string include = [] {
        const auto env_text = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value != nullptr && *value != '\0' ? std::optional<std::string>(value)
                                                      : std::nullopt;
        };
        std::vector<fs::path> files;
        if (const auto named = env_text("GIT_CONFIG_GLOBAL")) {
            files.emplace_back(*named);
        } else {
            if (const auto xdg = env_text("XDG_CONFIG_HOME")) {
                files.push_back(fs::path(*xdg) / "git" / "config");
            } else if (const auto home = env_text("HOME")) {
                files.push_back(fs::path(*home) / ".config" / "git" / "config");
            }
            if (const auto home = env_text("HOME")) {
                files.push_back(fs::path(*home) / ".gitconfig");
            }
        }
        std::string lines;
        for (const fs::path& file : files) {
            std::error_code ec;
            if (fs::is_regular_file(file, ec)) {
                // Forward slashes: git reads a backslash in its configuration as an escape.
                lines += "[include]\n\tpath = \"" + file.generic_string() + "\"\n";
            }
        }
        return lines;
    }();
    return include;
}

// A private home for the library: ORV_HOME points into a fresh temporary directory, and git reads
// no system configuration and, as its global configuration, a private file (root()/"gitconfig")
// that includes the one this test process was started with. So the library meets the user's own
// settings (CI runs the suite once under a hostile global configuration), nothing the tests write
// reaches the user's file, and a test that writes its own "gitconfig" decides alone.
class TestHome {
  public:
    TestHome()
        : include_(caller_global_config_include()),
          home_env_("ORV_HOME", (dir_.path() / "home").string()),
          nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
          global_("GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string()) {
        write_text(dir_.path() / "gitconfig", include_);
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path home() const { return dir_.path() / "home"; }

  private:
    std::string include_;  // first: read before the members after it change the environment
    TempDir dir_;
    ScopedEnv home_env_;
    ScopedEnv nosystem_;
    ScopedEnv global_;
};

}  // namespace orv::testing
