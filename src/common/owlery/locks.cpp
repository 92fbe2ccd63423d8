#include <orv/owlery/locks.hpp>

#include <map>
#include <system_error>
#include <utility>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>

namespace orv::owlery {

namespace {

namespace fs = std::filesystem;

// What this thread holds, by lock file: how many times, and the directory the file lies in.
struct Held {
    int count = 0;
    std::string dir;  // as a key (platform::path_key)
};
thread_local std::map<std::string, Held> held_here;

std::expected<HomeLock, base::IoError> take(const fs::path& file,
                                            std::chrono::milliseconds patience) {
    // One file however it is spelled: on Windows "agent-Quill.lock" is "agent-quill.lock", and a
    // thread holding one must not wait for itself asking for the other.
    std::string key = platform::path_key(file);
    if (auto held = held_here.find(key); held != held_here.end()) {
        ++held->second.count;
        return HomeLock(std::move(key), std::nullopt);
    }
    if (!holds_lock_in(file.parent_path())) {
        std::error_code ignored;
        // A failure shows in the lock's error.
        platform::create_directories_as_parent(file.parent_path(), ignored);
    }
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
    held_here[key] = Held{1, platform::path_key(file.parent_path())};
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
    if (held != held_here.end() && --held->second.count == 0) {
        held_here.erase(held);
    }
    // lock_, when this was the outermost holder, releases the file lock as it goes.
}

fs::path locks_dir() {
    return ensure_tracked_dir(home_layout()).locks();
}

bool holds_lock_in(const fs::path& dir) {
    if (held_here.empty()) {
        return false;
    }
    const std::string key = platform::path_key(dir);
    for (const auto& [file, held] : held_here) {
        if (held.dir == key) {
            return true;
        }
    }
    return false;
}

std::expected<HomeLock, base::IoError> lock_worktree(const Layout& layout, WorktreeKind kind,
                                                     std::string_view id,
                                                     std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(layout).worktree_lock(kind, id), patience);
}

std::expected<HomeLock, base::IoError> lock_worktree(WorktreeKind kind, std::string_view id,
                                                     std::chrono::milliseconds patience) {
    return lock_worktree(home_layout(), kind, id, patience);
}

std::expected<HomeLock, base::IoError> lock_repository(const Layout& layout,
                                                       std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(layout).repository_lock(), patience);
}

std::expected<HomeLock, base::IoError> lock_repository(std::chrono::milliseconds patience) {
    return lock_repository(home_layout(), patience);
}

std::expected<HomeLock, base::IoError> lock_migration(std::chrono::milliseconds patience) {
    return take(ensure_tracked_dir(home_layout()).migration_lock(), patience);
}

std::expected<HomeLock, base::IoError> lock_settings(std::chrono::milliseconds patience) {
    return take(home_layout().settings_lock(), patience);
}

}  // namespace orv::owlery
