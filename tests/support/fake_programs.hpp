#pragma once

// Stand-ins for the programs the library starts (git, hostname): the test child
// (tests/programs/test_child.cpp) copied onto a private search path under the program's name,
// following rules a test gives it.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/search_path.hpp"

namespace orv::testing {

// The test child (tests/programs/test_child.cpp) doing `steps`, its streams as for any child.
inline platform::LaunchSpec test_child(std::vector<std::string> steps) {
    platform::LaunchSpec launch;
    launch.program = test_child_program();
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
        fs::copy_file(test_child_program(), program_in(dir, name),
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

}  // namespace orv::testing
