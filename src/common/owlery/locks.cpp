#include <orv/owlery/locks.hpp>

#include <map>
#include <system_error>
#include <utility>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>

namespace orv::owlery {

namespace {

namespace fs = std::filesystem;

// How many times this thread holds each lock, by lock file.
thread_local std::map<std::string, int> held_here;

std::expected<HomeLock, base::IoError> take(const fs::path& file,
                                            std::chrono::milliseconds patience) {
    // One file however it is spelled: on Windows "agent-Quill.lock" is "agent-quill.lock", and a
    // thread holding one must not wait for itself asking for the other.
    std::string key = platform::path_key(file);
    if (auto held = held_here.find(key); held != held_here.end()) {
        ++held->second;
        return HomeLock(std::move(key), std::nullopt);
    }
    std::error_code ignored;
    // A failure shows in the lock's error.
    platform::create_directories_as_parent(file.parent_path(), ignored);
    auto lock = platform::lock_file(file, patience);
    if (!lock) {
        // The waiting's own failure is told by the caller, who knows what it waited for; any other
        // names the file, which a person may have to mend (its owner, its permissions).
        base::IoError error = lock.error();
        if (error.code != std::errc::timed_out) {
            error.detail = "cannot take the lock " + platform::path_to_utf8_lossy(file) + ": " +
                           error.message();
        }
        return std::unexpected(std::move(error));
    }
    held_here[key] = 1;
    return HomeLock(std::move(key), std::move(*lock));
}

}  // namespace

HomeLock::HomeLock(std::string key, std::optional<platform::FileLock> lock)
    : key_(std::move(key)), lock_(std::move(lock)) {}

HomeLock::HomeLock(HomeLock&& other) noexcept
    : key_(std::exchange(other.key_, std::string())), lock_(std::move(other.lock_)) {
    other.lock_.reset();
}

HomeLock::~HomeLock() {
    if (key_.empty()) {
        return;
    }
    auto held = held_here.find(key_);
    if (held != held_here.end() && --held->second == 0) {
        held_here.erase(held);
    }
    // lock_, when this was the outermost holder, releases the file lock as it goes.
}

fs::path locks_dir() {
    return ensure_tracked_dir(home_layout()).locks();
}

std::expected<HomeLock, base::IoError> lock_worktree(WorktreeKind kind, std::string_view id,
                                                     std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(home_layout()).worktree_lock(kind, id), patience);
}

std::expected<HomeLock, base::IoError> lock_repository(std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(home_layout()).repository_lock(), patience);
}

std::expected<HomeLock, base::IoError> lock_migration(std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(home_layout()).migration_lock(), patience);
}

std::expected<HomeLock, base::IoError> lock_settings(std::chrono::milliseconds patience) {
    return take(home_layout().settings_lock(), patience);
}

}  // namespace orv::owlery
