/*
 * Watches directory trees through one inotify instance, with a watch for each directory because
 * inotify does not report on what lies deeper. watch_tree registers a root and walks it; wait
 * polls inotify together with an eventfd, turns queued events into changes and adds watches for
 * directories that appear. wake writes to the eventfd, which ends a wait from outside. SIGINT and
 * SIGTERM set a flag that the poll loop checks, then call the hook given to on_stop_request.
 */
#include <orv/platform/file_watch.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <system_error>

#include <orv/platform/fs.hpp>
#include <orv/platform/posix/fd.hpp>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail when a listed directory has meanwhile
// become a file or a symbolic link. IN_EXCL_UNLINK stops events about files that are unlinked but
// still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Maps a watch back to its place: events carry only a descriptor and a name. `relative` is empty
// for the root itself.
struct WatchedDir {
    std::size_t tree = 0;
    fs::path relative;
};

}  // namespace

struct FileWatcher::Native {
    posix::OwnedFd inotify;
    posix::OwnedFd wakeup;  // an eventfd
    std::size_t budget = 0;
    std::map<int, WatchedDir> dirs;  // by watch descriptor
    // Roots are only ever appended, so a tree's index stays valid as long as the watcher lives.
    std::vector<fs::path> roots;     // by tree

    // Watches the directory and every one below it; what could not be watched goes to
    // `unwatched`. A directory that went away meanwhile is nothing to watch. With `found`, every
    // entry met is told as changed: in a directory made after the watch began, files can be
    // written before its own watch is added.
    void add_below(std::size_t tree, const fs::path& relative, std::vector<fs::path>& unwatched,
                   std::vector<FileChange>* found = nullptr) {
        // An explicit stack rather than recursion, so a deep tree does not use up the call stack.
        std::vector<fs::path> pending = {relative};
        while (!pending.empty()) {
            const fs::path dir = pending.back();
            pending.pop_back();
            const fs::path full = dir.empty() ? roots[tree] : roots[tree] / dir;
            // The budget counts watches over all trees together. A directory refused here is not
            // listed either, so it stands in `unwatched` for everything below it.
            if (dirs.size() >= budget) {
                unwatched.push_back(dir);
                continue;
            }
            const int wd = ::inotify_add_watch(inotify.get(), full.c_str(), kMask);
            if (wd < 0) {
                // These mean the directory is there but cannot be watched: the watch limit,
                // permissions or kernel memory. Other errors, such as ENOENT, are taken as nothing
                // to watch.
                if (errno == ENOSPC || errno == EACCES || errno == ENOMEM) {
                    unwatched.push_back(dir);
                }
                continue;
            }
            // The watch exists before the listing starts, so an entry made during the walk is
            // listed, reported as an event, or both. The other order would leave a gap in which it
            // could be missed.
            dirs.try_emplace(wd, WatchedDir{tree, dir});
            std::error_code ec;
            for (fs::directory_iterator it(full, ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                // Kept apart from `ec`, so that an entry whose type cannot be read does not end
                // the listing.
                std::error_code type_ec;
                if (it->path().filename() == ".git") {
                    continue;
                }
                if (found != nullptr) {
                    found->push_back({tree, dir / it->path().filename(), ChangeKind::Changed});
                }
                // is_directory follows links, hence the second test: a linked directory could lead
                // out of the tree or back into it without end.
                if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                    pending.push_back(dir / it->path().filename());
                }
            }
        }
    }
};

FileWatcher::FileWatcher(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

std::expected<FileWatcher, base::IoError> open_file_watcher(std::size_t budget) {
    auto native = std::make_unique<FileWatcher::Native>();
    // Non-blocking matters: wait reads until the queue is empty and would otherwise hang on the
    // last read.
    native->inotify = posix::OwnedFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!native->inotify.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    native->wakeup = posix::OwnedFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!native->wakeup.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    native->budget = budget;
    return FileWatcher(std::move(native));
}

std::expected<WatchedTree, base::IoError> FileWatcher::watch_tree(const fs::path& root) {
    Native& n = *native_;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        return std::unexpected(
            base::IoError{ec ? ec : std::make_error_code(std::errc::not_a_directory),
                          root.string() + " is not a directory"});
    }
    // The index is taken before the root is appended, so the first tree is 0, the second 1.
    WatchedTree watched{n.roots.size(), {}};
    n.roots.push_back(root);
    n.add_below(watched.tree, fs::path(), watched.unwatched);
    return watched;
}

std::expected<std::vector<FileChange>, base::IoError> FileWatcher::wait(
    std::optional<std::chrono::milliseconds> timeout) {
    Native& n = *native_;
    std::array<pollfd, 2> fds = {pollfd{n.inotify.get(), POLLIN, 0},
                                 pollfd{n.wakeup.get(), POLLIN, 0}};
    // No timeout becomes -1, which poll takes as waiting without limit. Longer timeouts are capped
    // at 1 << 30 ms, about 12 days, to fit an int.
    const int wait_ms =
        timeout ? static_cast<int>(std::min<long long>(timeout->count(), 1 << 30)) : -1;
    int ready = 0;
    // An unrelated signal restarts the poll. After a stop request the loop ends with EINTR, which
    // is not treated as an error: no revents are set, so the caller gets an empty list.
    do {
        ready = ::poll(fds.data(), fds.size(), wait_ms);
    } while (ready < 0 && errno == EINTR && !stop_requested());
    std::vector<FileChange> changes;
    if (ready < 0 && errno != EINTR) {
        return std::unexpected(base::last_os_error());
    }
    if (fds[1].revents != 0) {
        // One read resets the eventfd's counter, so several wakes before it count as one. Left
        // unread, it would make every later poll return at once.
        std::uint64_t count = 0;
        (void)!::read(n.wakeup.get(), &count, sizeof count);
    }
    if (fds[0].revents == 0) {
        return changes;
    }
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(n.inotify.get(), buffer.data(), buffer.size());
        if (got <= 0) {
            break;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Advanced before any `continue` below. Records vary in length: a 16-byte header with
            // a name padded to 16 bytes moves `at` by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // The queue is shared and the lost events are unknown, so every tree is told that
                // it may have missed something.
                for (std::size_t tree = 0; tree < n.roots.size(); ++tree) {
                    changes.push_back({tree, fs::path(), ChangeKind::Overflow});
                }
                continue;
            }
            const auto found = n.dirs.find(event->wd);
            if (found == n.dirs.end()) {
                continue;
            }
            const WatchedDir dir = found->second;
            if ((event->mask & IN_IGNORED) != 0) {
                n.dirs.erase(found);  // the directory is gone, and its watch with it
                continue;
            }
            // An event about the watched directory itself has no name. For "src" with the name
            // "a.txt" the path is "src/a.txt"; without a name it is "src".
            const fs::path path = event->len > 0 ? dir.relative / event->name : dir.relative;
            changes.push_back({dir.tree, path, ChangeKind::Changed});
            if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                path.filename() != ".git") {
                std::vector<fs::path> unwatched;
                // Entries already inside the new directory go straight into `changes`, so one may
                // be reported here and again by its own event.
                n.add_below(dir.tree, path, unwatched, &changes);
                for (fs::path& lost : unwatched) {
                    changes.push_back({dir.tree, std::move(lost), ChangeKind::Unwatched});
                }
            }
        }
    }
    return changes;
}

std::string watch_limit_hint() {
    std::string limit;
    if (auto text = read_regular_file("/proc/sys/fs/inotify/max_user_watches", 64)) {
        // The file holds a number and a newline: "8192\n" gives " of 8192". If it cannot be read,
        // the hint simply leaves the number out.
        limit = " of " + std::string(text->substr(0, text->find('\n')));
    }
    return "; raise fs.inotify.max_user_watches" + limit +
           " with `sysctl fs.inotify.max_user_watches=524288` and restart the watch";
}

// Does nothing but a write, which is async-signal-safe, so it can be called from a signal handler.
void FileWatcher::wake() {
    const std::uint64_t one = 1;
    (void)!::write(native_->wakeup.get(), &one, sizeof one);
}

namespace {

std::atomic<bool> stop_asked{false};
void (*stop_wake)() = nullptr;

// Runs in signal context, so the hook may use async-signal-safe calls only. The flag is set first,
// so whoever the hook wakes already sees it; it is not cleared again.
extern "C" void note_stop_request(int) {
    stop_asked.store(true);
    if (stop_wake != nullptr) {
        stop_wake();
    }
}

}  // namespace

void on_stop_request(void (*wake)()) {
    // Set before the handlers are installed, so the first signal already finds the hook.
    stop_wake = wake;
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() {
    return stop_asked.load();
}

}  // namespace orv::platform
