#pragma once

// Hermetic building blocks for tests: a private temporary directory, scoped environment changes,
// a private home, and fake `git` programs on a private search path.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/env.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

using scenario::TempDir;

// Sets (or, with nullopt, removes) one environment variable and puts back its earlier raw value.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = std::string(old);
        }
        if (value) {
            EXPECT_TRUE(platform::set_env(name_, *value).has_value());
        } else {
            EXPECT_TRUE(platform::remove_env(name_).has_value());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            (void)platform::set_env(name_, *old_);
        } else {
            (void)platform::remove_env(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The git the machine has, found on the search path this process started with.
inline fs::path real_git() {
    static const fs::path found = [] {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            fs::path candidate = fs::path(dir) / "git";
            std::error_code ec;
            if (!dir.empty() && fs::is_regular_file(candidate, ec)) {
                return candidate;
            }
        }
        return fs::path("/usr/bin/git");
    }();
    return found;
}

// Writes an executable shell script.
inline void write_script(const fs::path& path, std::string_view body) {
    write_text(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// A private home for the library: ORV_HOME points into a fresh temporary directory, and git reads
// no system or user configuration, so the user's settings can neither leak in nor be touched.
class TestHome {
  public:
    TestHome()
        : home_env_("ORV_HOME", (dir_.path() / "home").string()),
          nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
          global_("GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string()) {
        write_text(dir_.path() / "gitconfig", "");
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path home() const { return dir_.path() / "home"; }

  private:
    TempDir dir_;
    ScopedEnv home_env_;
    ScopedEnv nosystem_;
    ScopedEnv global_;
};

// A private search path holding a `git` script. The script may call the real git as "$REAL_GIT".
// With `keep_system_path`, the usual directories stay on the path after the private one (for
// sleep, cat, ...); without, only the private directory and /bin-free tools are reachable.
class FakeGit {
  public:
    FakeGit(std::string_view script_body, bool keep_system_path = true)
        : path_env_("PATH", search_path(keep_system_path)),
          real_env_("REAL_GIT", real_git().string()) {
        fs::create_directories(bin());
        write_script(bin() / "git", script_body);
    }
    fs::path bin() const { return dir_.path() / "bin"; }

  private:
    std::string search_path(bool keep_system_path) const {
        std::string path = (dir_.path() / "bin").string();
        if (keep_system_path) {
            path += ":/usr/local/bin:/usr/bin:/bin";
        }
        return path;
    }
    TempDir dir_;  // first: the members after it name paths inside it
    ScopedEnv path_env_;
    ScopedEnv real_env_;
};

// A `git` on a private search path that records each run's arguments (one line per run, joined
// by spaces) and then runs the real git.
class LoggingGit {
  public:
    LoggingGit()
        : log_(log_dir_.path() / "git.log"),
          git_("printf '%s\\n' \"$*\" >> '" + log_.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n") {}

    // The recorded runs so far.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The recorded runs with every "-c <setting>" pair taken out: the commands themselves.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        for (const std::string& run : runs()) {
            std::istringstream words(run);
            std::string line;
            for (std::string word; words >> word;) {
                if (word == "-c" && words >> word) {
                    continue;
                }
                line += (line.empty() ? "" : " ") + word;
            }
            lines.push_back(line);
        }
        return lines;
    }
    void clear() const { write_text(log_, ""); }

  private:
    TempDir log_dir_;
    fs::path log_;
    FakeGit git_;
};

// A search path on which no `git` can be found.
class NoGitOnPath {
  public:
    NoGitOnPath() : path_env_("PATH", dir_.path().string()) {}

  private:
    TempDir dir_;
    ScopedEnv path_env_;
};

}  // namespace orv::testing
