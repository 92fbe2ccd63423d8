#pragma once

// The home module (after the home's `owlery` folder): where it is, its layout, settings, locks.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/platform/env.hpp>

// Where the orv home lies (this header), its layout (layout.hpp), its settings (settings.hpp) and
// its locks (locks.hpp). Nothing is cached: each call reads the environment again, so changing
// ORV_HOME moves every later call to another home at once.
namespace orv::owlery {

namespace fs = std::filesystem;

// While it lives, the home of every call this thread makes, in place of ORV_HOME and the default
// rules. A process that serves several homes at once (the C interface's handles, one per home,
// used from many threads) cannot point ORV_HOME at each in turn: the environment is the whole
// process's, and changing it under another thread's call moves that call to another home. Only
// the thread that made it sees it; the one it replaced comes back when it ends.
class ThreadHome {
  public:
    explicit ThreadHome(fs::path home);
    ~ThreadHome();
    ThreadHome(const ThreadHome&) = delete;
    ThreadHome& operator=(const ThreadHome&) = delete;

  private:
    fs::path home_;
    const fs::path* replaced_;
};

// The thread's home (ThreadHome), else ORV_HOME when set to non-empty text, else
// default_home_dir(); created with its parents when nothing exists there (not looked for while
// this thread holds one of its locks). A failure to create it is fatal (base::FatalError).
fs::path home_dir();
// The platform's default home (created by home_dir, not here).
fs::path default_home_dir();
// Where the home is (as home_dir says), and where its tracked directory is, creating nothing: for
// a reader that must leave alone a home it does not find (a status under a mistyped ORV_HOME).
fs::path home_location();
fs::path tracked_location();

// The layout of the home home_dir() names (the home created, nothing below it), and of the one
// home_location() names (nothing created): what an operation computes once and passes down.
Layout home_layout();
Layout layout_location();
// Creates the layout's tracked directory with its parents when nothing is there (fatal on
// failure), for the steps that write into it; not looked for while this thread holds a lock in it.
const Layout& ensure_tracked_dir(const Layout& layout);

// The default-home rules as pure functions of the environment, so both are tested everywhere.
// Linux (XDG base directories): $XDG_DATA_HOME/orv when set to an absolute path, else
// $HOME/.local/share/orv. Error: the reason text of the fatal error.
std::expected<fs::path, std::string> xdg_default_home(const platform::EnvLookup& env);
// Windows: %LOCALAPPDATA%\orv, else %USERPROFILE%\AppData\Local\orv, joined with backslashes.
// Error: the description of USERPROFILE's failure (absent or not valid Unicode).
std::expected<std::string, std::string> windows_default_home(const platform::EnvLookup& env);

// The paths of home_layout(), for one look each.
fs::path owlery_dir();     // <home>/owlery, created on demand (fatal on failure)
fs::path tracked_dir();    // <home>/psyches/tracked, created on demand (fatal on failure)
fs::path seed_repo_dir();  // <tracked>/seed
fs::path agent_worktree_dir(std::string_view id);      // <tracked>/agents/<id>
fs::path project_worktree_dir(std::string_view name);  // <tracked>/projects/<name>
fs::path agent_info_path(std::string_view id);         // <tracked>/agents/<id>/info.json
fs::path owlery_agent_dir(std::string_view id);        // <home>/owlery/<id>
fs::path owlery_info_path(std::string_view id);        // <home>/owlery/<id>/info.json

// Path text for messages: lossy UTF-8, backslashes turned to slashes, a leading "//?/" removed.
std::string git_path_text(const fs::path& path);

// Writes through "<name>.tmp" beside the target, then renames it over the target (on Windows
// with the retries of platform::rename_over while another program holds the target).
std::expected<void, base::IoError> write_file_atomic(const fs::path& target,
                                                     std::string_view bytes);

}  // namespace orv::owlery
