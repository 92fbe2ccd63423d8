#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/base/io_error.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/platform/lock.hpp>

// The locks that let several writers share one home: one process per running agent, a command
// line beside them, several threads of one host. They are operating-system file locks, released
// when their holder dies, so a crash never leaves one behind.
//
// Order: an agent's lock may be held while the repository's or the settings' lock is taken, never
// the other way round, and the repository's lock never while the settings' one is held.
namespace orv::owlery {

// A held lock. Locks are re-entrant per thread: taking a lock this thread already holds succeeds
// at once (the library's operations call each other, and the migration runs inside a worktree
// ensure); the lock goes when the outermost holder lets go.
class HomeLock {
  public:
    HomeLock(std::string key, std::optional<platform::FileLock> lock);
    HomeLock(HomeLock&& other) noexcept;
    HomeLock& operator=(HomeLock&&) = delete;
    HomeLock(const HomeLock&) = delete;
    ~HomeLock();

  private:
    std::string key_;  // empty once moved from
    std::optional<platform::FileLock> lock_;
};

// One agent's (or project's) writers: ensure, stage, commit and sync run under it. Without a
// layout, in the home home_layout() names.
std::expected<HomeLock, base::IoError> lock_worktree(const Layout& layout, WorktreeKind kind,
                                                     std::string_view id,
                                                     std::chrono::milliseconds patience);
std::expected<HomeLock, base::IoError> lock_worktree(WorktreeKind kind, std::string_view id,
                                                     std::chrono::milliseconds patience);
// Steps that change what all worktrees share: the bootstrap, worktree add and prune, the remote
// wiring (one configuration file), the shared stash.
std::expected<HomeLock, base::IoError> lock_repository(const Layout& layout,
                                                       std::chrono::milliseconds patience);
std::expected<HomeLock, base::IoError> lock_repository(std::chrono::milliseconds patience);
// One migration of the legacy layout at a time.
std::expected<HomeLock, base::IoError> lock_migration(std::chrono::milliseconds patience);
// The read-modify-write of settings.json.
std::expected<HomeLock, base::IoError> lock_settings(std::chrono::milliseconds patience);

// The directory of the lock files: <tracked>/.locks, beside the bare repository (which does not
// exist until the bootstrap, itself a locked step) and in no worktree (created on demand).
std::filesystem::path locks_dir();

// Whether this thread holds a lock whose file lies in `dir`. Then `dir` and the directories
// above it are there, and the outermost hold made the checks that come with taking the lock: the
// steps an operation runs under its lock need not make them again. Another thread's or process's
// locks tell nothing.
bool holds_lock_in(const std::filesystem::path& dir);

}  // namespace orv::owlery
