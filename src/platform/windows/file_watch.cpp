/*
 * Reports changes below a set of directory trees, and separately turns console stop events into a
 * flag and a callback. Each watched tree keeps one asynchronous directory read pending, and the
 * completions of all trees arrive at a single completion port. Waiting takes completions from that
 * port, turns the filled buffer into changes and then starts the tree's next read. A wake is an
 * extra packet posted to the same port. The key of a packet tells which tree it belongs to, so a
 * tree's place in the deque must not change.
 */
#include <orv/platform/file_watch.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <memory>

#include <orv/platform/windows/win.hpp>

namespace orv::platform {

namespace fs = std::filesystem;
using windows::OwnedHandle;

namespace {

// The completion key of a wake; a tree's key is its number plus one.
constexpr ULONG_PTR kWakeKey = 0;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_ATTRIBUTES;

// One tree: its directory handle and the buffer the system writes into while a read is pending
// (it must stay where it is until the read completes).
struct Tree {
    fs::path root;
    OwnedHandle dir;
    OVERLAPPED overlapped{};
    // ReadDirectoryChangesW needs a buffer aligned to a DWORD.
    alignas(DWORD) std::array<char, 32 * 1024> buffer{};
    // True from a successful start until wait() takes the completion; the destructor waits only
    // for trees where it is set.
    bool reading = false;
};

// Clears the OVERLAPPED for reuse and asks for changes in the whole subtree. On false the reason
// is still in GetLastError, which watch_tree reads straight afterwards.
bool start_read(Tree& tree) {
    tree.overlapped = OVERLAPPED{};
    tree.reading = ::ReadDirectoryChangesW(tree.dir.get(), tree.buffer.data(),
                                           static_cast<DWORD>(tree.buffer.size()), TRUE, kFilter,
                                           nullptr, &tree.overlapped, nullptr) != 0;
    return tree.reading;
}

// A path below a watched root: a directory named ".git" and what is in it never counts.
bool under_git_dir(const fs::path& relative) {
    // Whole path parts are compared, so "src\.git\index" matches while ".gitignore" does not.
    for (const fs::path& part : relative) {
        if (part == ".git") {
            return true;
        }
    }
    return false;
}

}  // namespace

struct FileWatcher::Native {
    OwnedHandle port;
    // The most entries `trees` may hold before further roots are recorded without being watched.
    std::size_t budget = 0;
    std::deque<Tree> trees;  // a deque: a tree never moves while its read is pending
};

FileWatcher::FileWatcher(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;

FileWatcher::~FileWatcher() {
    // A moved-from watcher owns nothing and has no reads to cancel.
    if (!native_) {
        return;
    }
    // Every pending read is cancelled and its completion taken before its buffer goes.
    for (Tree& tree : native_->trees) {
        if (tree.reading) {
            ::CancelIoEx(tree.dir.get(), &tree.overlapped);
            DWORD bytes = 0;
            ::GetOverlappedResult(tree.dir.get(), &tree.overlapped, &bytes, TRUE);
        }
    }
}

std::expected<FileWatcher, base::IoError> open_file_watcher(std::size_t budget) {
    auto native = std::make_unique<FileWatcher::Native>();
    native->port = OwnedHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!native->port.is_open()) {
        return std::unexpected(windows::last_win32_error());
    }
    native->budget = budget;
    return FileWatcher(std::move(native));
}

std::expected<WatchedTree, base::IoError> FileWatcher::watch_tree(const fs::path& root) {
    Native& n = *native_;
    // The number is taken before the entry is added, so it equals the index the new tree will get.
    WatchedTree watched{n.trees.size(), {}};
    // Past the budget the tree still takes a slot, without a directory handle, so that numbers and
    // deque positions stay in step. The empty path in `unwatched` stands for the root itself.
    if (n.trees.size() >= n.budget) {
        watched.unwatched.push_back(fs::path());
        n.trees.emplace_back();
        n.trees.back().root = root;
        return watched;
    }
    OwnedHandle dir(::CreateFileW(windows::extended_path(root).c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                  nullptr));
    if (!dir.is_open()) {
        return std::unexpected(windows::last_win32_error());
    }
    // The directory joins the port before its first read, so that the read's completion is
    // delivered there. Tree 0 gets key 1, which leaves 0 free for wakes.
    if (::CreateIoCompletionPort(dir.get(), n.port.get(), watched.tree + 1, 0) == nullptr) {
        return std::unexpected(windows::last_win32_error());
    }
    Tree& tree = n.trees.emplace_back();
    tree.root = root;
    tree.dir = std::move(dir);
    if (!start_read(tree)) {
        const base::IoError error = windows::last_win32_error();
        // The entry stays in the deque with its directory closed, and the next tree gets the
        // following number.
        tree.dir.reset();
        return std::unexpected(error);
    }
    return watched;
}

// Blocks for the first packet only, then drains what is already queued and returns once the queue
// is empty. The result is empty after a timeout or a lone wake.
std::expected<std::vector<FileChange>, base::IoError> FileWatcher::wait(
    std::optional<std::chrono::milliseconds> timeout) {
    Native& n = *native_;
    std::vector<FileChange> changes;
    // The cap keeps a long timeout within a DWORD and away from INFINITE; such a wait may end
    // early with no changes.
    DWORD wait_ms =
        timeout ? static_cast<DWORD>(std::min<long long>(timeout->count(), 1 << 30)) : INFINITE;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL done =
            ::GetQueuedCompletionStatus(n.port.get(), &bytes, &key, &overlapped, wait_ms);
        // A null `overlapped` means no packet was taken: a timeout or a failure of the port
        // itself. A failed read also gives FALSE but carries its OVERLAPPED, and is handled as an
        // overflow below.
        if (!done && overlapped == nullptr) {
            const DWORD code = ::GetLastError();
            if (code == WAIT_TIMEOUT) {
                return changes;
            }
            return std::unexpected(windows::win32_error(code));
        }
        wait_ms = 0;  // take what else is there, then return
        // A wake adds no change, but the timeout is already 0, so the loop ends as soon as the
        // queue is empty.
        if (key == kWakeKey || key > n.trees.size()) {
            continue;
        }
        const std::size_t index = key - 1;
        Tree& tree = n.trees[index];
        tree.reading = false;
        if (!done || bytes == 0) {
            // The buffer overflowed (or the read failed): what changed is not known.
            changes.push_back({index, fs::path(), ChangeKind::Overflow});
        } else {
            std::size_t at = 0;
            for (;;) {
                const auto* info =
                    reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(tree.buffer.data() + at);
                // The name has no terminator and its length is in bytes: 14 bytes make the 7
                // characters of "src\a.c".
                const std::wstring_view name(info->FileName,
                                             info->FileNameLength / sizeof(wchar_t));
                fs::path relative{std::wstring(name)};
                if (!under_git_dir(relative)) {
                    changes.push_back({index, std::move(relative), ChangeKind::Changed});
                }
                if (info->NextEntryOffset == 0) {
                    break;
                }
                // The offset counts from the current entry, not from the start of the buffer, and
                // 0 marks the last one.
                at += info->NextEntryOffset;
            }
        }
        // The next read reuses the same buffer, so it starts only after every entry has been
        // copied out. If it cannot start, the tree is reported as unwatched and yields no further
        // changes.
        if (tree.dir.is_open() && !start_read(tree)) {
            changes.push_back({index, fs::path(), ChangeKind::Unwatched});
        }
    }
}

std::string watch_limit_hint() {
    return "";
}

// The packet stays queued, so a wake sent before wait() is called still makes that call return.
void FileWatcher::wake() {
    ::PostQueuedCompletionStatus(native_->port.get(), 0, kWakeKey, nullptr);
}

namespace {

std::atomic<bool> stop_asked{false};
void (*stop_wake)() = nullptr;

// On a thread of the console's own: the program goes on until it has finished its work.
BOOL WINAPI note_stop_request(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The flag is set before the callback runs, so whoever it wakes already sees the
            // request.
            stop_asked.store(true);
            if (stop_wake != nullptr) {
                stop_wake();
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void on_stop_request(void (*wake)()) {
    // Stored before the handler is registered, because an event may arrive on another thread right
    // after that.
    stop_wake = wake;
    ::SetConsoleCtrlHandler(note_stop_request, TRUE);
}

bool stop_requested() {
    return stop_asked.load();
}

}  // namespace orv::platform
