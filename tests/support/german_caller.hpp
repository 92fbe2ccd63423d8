#pragma once

// A caller of the library whose git speaks another language.

#include <string>

#include <orv/platform/process.hpp>
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace orv::testing {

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

}  // namespace orv::testing
