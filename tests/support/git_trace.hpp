#pragma once

// The git runs a test's code made, as git's own event trace records them.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace orv::testing {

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

}  // namespace orv::testing
