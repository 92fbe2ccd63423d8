#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/platform/process.hpp>

// The scenario's private world: a probe for git, a guard that points the library's home at a
// temporary directory, a bare repository playing the remote, and two ways to ask git about a
// repository. These start git directly, with no time limit: they are the yardstick the library is
// measured against, so they share none of its machinery beyond starting a process.
namespace orv::scenario {

// Whether `git --version` can be started and succeeds.
bool git_available();

// Points ORV_HOME at a directory for its lifetime, then restores the earlier value (or removes
// the variable when it was unset or not valid text).
class HomeEnvGuard {
  public:
    explicit HomeEnvGuard(const std::filesystem::path& home);
    ~HomeEnvGuard();
    HomeEnvGuard(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;

  private:
    std::optional<std::string> previous_;
};

// Creates a bare repository at `path` (branch main where git supports choosing it).
void init_bare_remote(const std::filesystem::path& path);

// `git -C <dir> <args...>`: the whole run result, whatever the exit status.
platform::Finished git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git log <branch> --oneline` in `repo`: one line per commit, newest first; empty text when the
// branch does not exist.
std::string remote_log(const std::filesystem::path& repo, std::string_view branch);

// The path as text; a path that is not valid text aborts the test.
std::string path_text(const std::filesystem::path& path);

}  // namespace orv::scenario
