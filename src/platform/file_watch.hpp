#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <orv/base/io_error.hpp>

// Hearing of changes to files as the operating system tells of them, instead of looking: a
// program that waits for changes costs nothing while nothing changes. On Linux inotify (one watch
// per directory, below each tree watched), on Windows ReadDirectoryChangesW (one handle per tree,
// its subtree included) on an I/O completion port. What is told is where something changed, not
// what: the reader looks at the files itself (a notice can be lost, or come for a change already
// undone).
namespace orv::platform {

enum class ChangeKind {
    Changed,    // something at `path` was made, written, renamed, deleted or had its times changed
    Overflow,   // changes were lost (the system's queue overflowed): anything may have changed
    Unwatched,  // `path`, a directory, cannot be watched (the system's limit of watches is
                // reached): changes below it are not told
};

struct FileChange {
    std::size_t tree = 0;        // as watch_tree gave it; every tree for an Overflow
    std::filesystem::path path;  // relative to the tree's root; empty for the root itself
    ChangeKind kind = ChangeKind::Changed;
};

// A tree now watched: its number, and the directories below it that could not be (the system's
// limit of watches; on Linux, where each directory takes one).
struct WatchedTree {
    std::size_t tree = 0;
    std::vector<std::filesystem::path> unwatched;  // relative to the root
};

class FileWatcher {
  public:
    struct Native;
    explicit FileWatcher(std::unique_ptr<Native> native);
    FileWatcher(FileWatcher&&) noexcept;
    FileWatcher& operator=(FileWatcher&&) noexcept;
    ~FileWatcher();

    // Watches `root` and every directory below it (links are not followed; directories named
    // ".git" are left out: never a payload), and each directory made below it later, whose
    // entries are told as they are found (a file written there before its watch began too). The
    // system's limit of watches aside, `budget` (from open_file_watcher) bounds how many
    // directories this watcher takes, so that others' programs keep theirs.
    std::expected<WatchedTree, base::IoError> watch_tree(const std::filesystem::path& root);

    // Waits for changes, at most `timeout` (for ever without one), or until wake(). The changes
    // told since the last wait; none after a timeout or a wake.
    std::expected<std::vector<FileChange>, base::IoError> wait(
        std::optional<std::chrono::milliseconds> timeout);

    // Makes a wait on another thread return at once. On Linux also safe in a signal handler.
    void wake();

  private:
    std::unique_ptr<Native> native_;
};

// What a person can do when the system's limit of watches is reached, as a clause that begins
// "; " (Linux: the sysctl to raise); empty where there is nothing to say.
std::string watch_limit_hint();

std::expected<FileWatcher, base::IoError> open_file_watcher(
    std::size_t budget = std::numeric_limits<std::size_t>::max());

// Requests to stop a program that runs until told (Ctrl-C and SIGTERM on Linux; Ctrl-C,
// Ctrl-Break and the console's close on Windows), turned into a flag and a call of `wake`, which
// must be safe in a signal handler (a FileWatcher's wake is). Replaces the handlers the program
// had for these.
void on_stop_request(void (*wake)());
bool stop_requested();

}  // namespace orv::platform
