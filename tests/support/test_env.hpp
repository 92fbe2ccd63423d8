#pragma once

// Hermetic building blocks for tests: a private temporary directory, scoped environment changes,
// a private home, and fake `git` programs on a private search path.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <orv/platform/env.hpp>
#include <orv/platform/process.hpp>
#include "common/temp_dir.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

using scenario::TempDir;

// A value the environment can hold that is not text: bytes that are not UTF-8 on Linux, an
// unpaired surrogate on Windows, whose environment is UTF-16.
struct NotText {};
inline constexpr NotText kNotText;

// Gives `name` a value that is not text (see NotText); false when it could not be set.
bool set_env_not_text(const std::string& name);

// Sets (or, with nullopt, removes) one environment variable and puts back its earlier raw value.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        remember_old();
        if (value) {
            EXPECT_TRUE(platform::set_env(name_, *value).has_value());
        } else {
            EXPECT_TRUE(platform::remove_env(name_).has_value());
        }
    }
    ScopedEnv(std::string name, NotText) : name_(std::move(name)) {
        remember_old();
        EXPECT_TRUE(set_env_not_text(name_));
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
    void remember_old() {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = std::string(old);
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

// Removes a file or a tree that may hold git's read-only object files, which Windows removes only
// once they are writable again.
inline void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(path);
}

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

// Every entry under `dir` with its bytes (a link as its target, a directory as ""), to tell a
// tree "untouched" byte for byte.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(dir).generic_string();
        if (it->is_symlink()) {
            entries[relative] = "link:" + fs::read_symlink(it->path()).generic_string();
        } else if (it->is_regular_file()) {
            entries[relative] = read_text(it->path());
        } else {
            entries[relative + "/"] = "";
        }
    }
    return entries;
}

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

// Writes an executable shell script: for the programs git itself runs (hooks, a signing program,
// an ssh stand-in), which git runs through a shell on every platform.
inline void write_script(const fs::path& path, std::string_view body) {
    write_text(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The global git configuration this process was started with, as `[include]` lines: the file
// GIT_CONFIG_GLOBAL named, else the two files git reads by default. Read on the first call,
// which test_env.cpp makes before main and TestHome makes before it changes anything.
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

// The stand-in programs need the test child the tests are built with (benchmarks are not).
#ifdef ORV_TEST_CHILD_EXE

// The test child (tests/programs/test_child.cpp) doing `steps`, its streams as for any child.
inline platform::LaunchSpec test_child(std::vector<std::string> steps) {
    platform::LaunchSpec launch;
    launch.program = ORV_TEST_CHILD_EXE;
    launch.args = std::move(steps);
    return launch;
}

// One rule of a stand-in program (tests/programs/test_child.cpp; its steps are listed there):
// the steps it takes on a run whose arguments, joined by blanks (a shell's "$*"), hold `when`, or,
// with `whole_argument`, of which one is `when`. The first rule that fits is followed.
// `from_run` and `to_run` (0: no end) count the runs that `when` fitted, this one included.
struct FakeRule {
    std::string when;  // "": every run
    std::vector<std::string> steps;
    int from_run = 1;
    int to_run = 0;
    bool whole_argument = false;
};
using FakeRules = std::vector<FakeRule>;

// A rule for the runs with `argument` among their arguments.
inline FakeRule on_argument(std::string argument, std::vector<std::string> steps) {
    return {std::move(argument), std::move(steps), 1, 0, true};
}

// Steps that pass a run on to the real git, which then is the process (its id included, on Linux).
inline std::vector<std::string> pass_to_git() {
    return {"exec-git"};
}

inline std::string rules_text(const FakeRules& rules) {
    const auto escaped = [](std::string_view field) {
        std::string out;
        for (const char c : field) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += c;
            }
        }
        return out;
    };
    std::string text;
    for (const FakeRule& rule : rules) {
        text += std::string(rule.whole_argument ? "arg" : "text") + "\t" + escaped(rule.when) +
                "\t" + std::to_string(rule.from_run) + "\t" + std::to_string(rule.to_run);
        for (const std::string& step : rule.steps) {
            text += "\t" + escaped(step);
        }
        text += "\n";
    }
    return text;
}

// A stand-in for the program `name` in `dir`, following `rules`: a copy of the test child under
// that name, which finds its rules through ORV_FAKE_<NAME>_RULES while this value lives.
class FakeProgram {
  public:
    FakeProgram(const fs::path& dir, const std::string& name, const FakeRules& rules)
        : rules_env_(rules_variable(name), (rules_dir_.path() / "rules").string()) {
        write_text(rules_dir_.path() / "rules", rules_text(rules));
        fs::create_directories(dir);
        fs::copy_file(ORV_TEST_CHILD_EXE, program_in(dir, name),
                      fs::copy_options::overwrite_existing);
    }

  private:
    static std::string rules_variable(const std::string& name) {
        std::string upper;
        for (const char c : name) {
            upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return "ORV_FAKE_" + upper + "_RULES";
    }
    TempDir rules_dir_;  // first: the members after it name paths inside it
    ScopedEnv rules_env_;
};

// A private search path holding a stand-in `git` that follows `rules`; the real git stays
// reachable for its pass-through steps as REAL_GIT. With `keep_system_path`, the search path this
// process started with follows the private directory; without, only the private one is there.
class FakeGit {
  public:
    FakeGit(const FakeRules& rules, bool keep_system_path = true)
        : path_env_("PATH", search_path(keep_system_path)),
          real_env_("REAL_GIT", real_git().string()),
          program_(bin(), "git", rules) {}
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path program() const { return program_in(bin(), "git"); }

  private:
    std::string search_path(bool keep_system_path) const {
        std::string path = bin().string();
        if (keep_system_path) {
            path += kPathSeparator + original_search_path();
        }
        return path;
    }
    TempDir dir_;  // first: the members after it name paths inside it
    ScopedEnv path_env_;
    ScopedEnv real_env_;
    FakeProgram program_;
};

#endif  // ORV_TEST_CHILD_EXE

// Records each git run's arguments through git's own event trace, so that a recorded run costs
// no process of its own: a wrapper on the search path doubles every run's start-up, which on a
// slow platform is most of a run. Only the runs started from outside git count; a run git starts
// for itself (an upload-pack, a rebase's helper) has its parent's session id in its own.
class LoggingGit {
  public:
    LoggingGit()
        : trace_(trace_dir_.path() / "git-trace.json"),
          trace_env_("GIT_TRACE2_EVENT", trace_.string()),
          parent_env_("GIT_TRACE2_PARENT_SID", std::nullopt) {}

    // The recorded runs so far: one line per run, its arguments after "git" joined by spaces.
    std::vector<std::string> runs() const { return recorded(false); }
    // The runs git started for itself (a maintenance run, a receive-pack, ...), in the same form.
    std::vector<std::string> nested_runs() const { return recorded(true); }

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
    void clear() const { write_text(trace_, ""); }

  private:
    std::vector<std::string> recorded(bool nested) const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(trace_));
        for (std::string event_text; std::getline(in, event_text);) {
            const auto event = nlohmann::json::parse(event_text, nullptr, false);
            if (!event.is_object() || event.value("event", "") != "start" ||
                nested != (event.value("sid", "/").find('/') != std::string::npos)) {
                continue;
            }
            std::string line;
            const auto& argv = event.at("argv");
            for (std::size_t i = 1; i < argv.size(); ++i) {
                line += (i == 1 ? "" : " ") + argv[i].get<std::string>();
            }
            lines.push_back(line);
        }
        return lines;
    }

    TempDir trace_dir_;
    fs::path trace_;
    ScopedEnv trace_env_;
    ScopedEnv parent_env_;
};

// A caller whose git speaks German: LANGUAGE=de, which gettext honours even under
// LC_ALL=C.UTF-8. The library decides from git's English words, so its own runs must not speak
// German; a test of such a decision runs once in this caller's environment.
class GermanCaller {
  public:
    GermanCaller() : language_("LANGUAGE", "de"), lc_all_("LC_ALL", "C.UTF-8") {}

    // Whether git on this machine has German messages at all (else the case cannot be shown).
    bool git_speaks_german() const {
        platform::LaunchSpec launch;
        launch.program = "git";
        launch.args = {"-C", (dir_.path() / "absent").string(), "status"};
        const auto run = platform::run_to_end(launch);
        return run && run->err.find("Schwerwiegend") != std::string::npos;
    }

  private:
    TempDir dir_;
    ScopedEnv language_;
    ScopedEnv lc_all_;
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
