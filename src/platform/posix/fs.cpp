/*
 * File access for the platform layer: path and text conversion, whole-file reads and writes,
 * atomic replacement, and questions about a file's version, use and access. Descriptors are held
 * in OwnedFd, so early returns close them, and failures mostly come back as IoError values taken
 * from errno. The central path is replace_file_durably, which writes a temporary file beside the
 * target, flushes it and renames it into place. Files are identified by device and inode where the
 * path alone is not enough.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>

#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/posix/fd.hpp>
#include <orv/platform/resolve_links.hpp>

namespace orv::platform {
namespace fs = std::filesystem;
using posix::OwnedFd;
using posix::write_all;

namespace {

// Reads to the end of the file; more than `max_bytes` (when given) fails with file_too_large.
std::expected<std::string, base::IoError> read_to_end(int fd,
                                                      std::optional<std::size_t> max_bytes) {
    // The limit is inclusive and is checked before a chunk is appended: with a limit of 64 and 60
    // bytes held, 4 more are accepted and 5 fail. On failure the part already read is dropped.
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(base::last_os_error());
        }
        if (n == 0) {
            return content;
        }
        // A file may grow after it was measured.
        if (max_bytes && content.size() + static_cast<std::size_t>(n) > *max_bytes) {
            return std::unexpected(
                base::io_error_from(std::make_error_code(std::errc::file_too_large)));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Sibling {
    fs::path path;
    OwnedFd fd;
};

// A new file beside `target`, under a name no other writer uses: two threads or processes
// replacing the same file at once each write their own temporary file, so neither can fail on
// or tear the other's.
std::expected<Sibling, base::IoError> create_exclusive_sibling(const fs::path& target,
                                                               mode_t mode) {
    // The counter separates calls within this process and the random salt separates processes. XOR
    // with a fixed salt maps different counts to different numbers, so threads do not get the same
    // one.
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = temporary_sibling(target, counter.fetch_add(1) ^ salt);
        // O_EXCL makes the check and the creation one step: an existing file, even a leftover, is
        // never opened or truncated. The umask still narrows `mode`.
        OwnedFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.is_open()) {
            return Sibling{std::move(candidate), std::move(fd)};
        }
        // Only a taken name is worth another try; an error such as a missing directory or a full
        // disk would come back each time.
        if (errno != EEXIST) {
            return std::unexpected(base::last_os_error());
        }
    }
    return std::unexpected(base::io_error_from(std::make_error_code(std::errc::file_exists)));
}

}  // namespace

std::optional<std::string> path_to_utf8(const fs::path& path) {
    const std::string& bytes = path.native();
    if (!base::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::string null_device_path() {
    return "/dev/null";
}

std::string path_to_utf8_lossy(const fs::path& path) {
    return base::decode_utf8_lossy(path.native());
}

fs::path path_from_utf8(std::string_view text) {
    // The bytes are taken as they are, without a check that they are valid UTF-8.
    return fs::path(std::string(text));
}

std::string path_to_os_text(const fs::path& path) {
    return path.native();
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
    // Gives the number of entries removed, 0 if the path did not exist, or the largest uintmax_t
    // with `ec` set on failure. A symbolic link is removed, not followed.
    return fs::remove_all(path, ec);
}

std::expected<std::string, base::IoError> read_file(const fs::path& path) {
    // Takes whatever can be opened and has no size limit, so a FIFO may block here.
    // read_regular_file is the bounded form.
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    return read_to_end(file.get(), std::nullopt);
}

std::expected<std::string, base::IoError> read_regular_file(const fs::path& path,
                                                            std::size_t max_bytes) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    struct stat info {};
    // Asks about the open descriptor rather than the path, so the answer is about the very file
    // that will be read, even if the path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(
            base::io_error_from(std::make_error_code(std::errc::invalid_argument)));
    }
    // Refuses a large file before reading any of it. Files under /proc report size 0 and pass, so
    // for them the limit is enforced by read_to_end.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return std::unexpected(
            base::io_error_from(std::make_error_code(std::errc::file_too_large)));
    }
    return read_to_end(file.get(), max_bytes);
}

std::expected<void, base::IoError> write_file(const fs::path& path, std::string_view bytes) {
    // Truncates the file in place, so a failure midway leaves it partly written.
    // replace_file_durably keeps the old content in that case.
    OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.is_open()) {
        return std::unexpected(base::last_os_error());
    }
    // The close is explicit so that its error reaches the caller. If the write fails, that error
    // is returned and the destructor closes the file.
    return base::and_then(write_all(file.get(), bytes), [&] { return file.close(); });
}

std::expected<void, base::IoError> rename_over(const fs::path& temporary, const fs::path& target) {
    std::error_code ec;
    // Replaces an existing target in one step. Both paths must be on the same file system, or the
    // rename fails.
    fs::rename(temporary, target, ec);
    if (ec) {
        return std::unexpected(base::io_error_from(ec));
    }
    return {};
}

std::expected<void, base::IoError> rename_patiently(const fs::path& from, const fs::path& to,
                                                    std::chrono::milliseconds) {
    // The patience is not used: a file that others hold open can still be renamed here, which is
    // also why held_elsewhere is always false.
    return rename_over(from, to);
}

bool held_elsewhere(const base::IoError&) {
    return false;
}

std::expected<std::chrono::system_clock::time_point, base::IoError> modification_time(
    const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(base::last_os_error());
    }
    const auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::optional<FileVersion> file_version(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    // Device and inode change when another file is renamed into place; size and mtime show most
    // edits in place. The ctime also moves when someone sets the mtime back, since it cannot be
    // set through the usual calls.
    return FileVersion{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                       nanoseconds(info.st_ctim)};
}

std::expected<void, base::IoError> replace_file_durably(const fs::path& target,
                                                        std::string_view bytes, FileAccess access) {
    // Links are resolved first, so that the rename replaces the file a link points to and leaves
    // the link itself alone.
    auto resolved = detail::resolve_links(target);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const fs::path final_path = *resolved;
    fs::path directory = final_path.parent_path();
    // A bare name such as "config" has no parent path; its directory is the current one.
    if (directory.empty()) {
        directory = ".";
    }
    remove_leftover_temporaries(final_path);
    const bool owner_only = access == FileAccess::OwnerOnly;
    // Created beside the target, so the rename stays within one file system. An owner-only file
    // starts at 0600 and is at no moment readable by others.
    auto created = create_exclusive_sibling(final_path, owner_only ? 0600 : 0666);
    if (!created) {
        return std::unexpected(created.error());
    }
    const fs::path temporary = std::move(created->path);
    OwnedFd file = std::move(created->fd);

    // Removes the temporary file on each failure after its creation. The error is passed in
    // already built, so the unlink cannot overwrite the errno it came from.
    auto fail = [&](base::IoError error) -> std::expected<void, base::IoError> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    {
        // Keep the permissions of the file being replaced, so a private file stays so; an
        // owner-only file never gains a bit it did not have, nor one for anyone but its owner.
        struct stat old {};
        // For an owner-only file, an old mode of 0644 becomes 0600 and 0400 stays 0400; otherwise
        // 0640 stays 0640. With no old file, the mode from creation stands.
        if (::stat(final_path.c_str(), &old) == 0) {
            ::fchmod(file.get(), old.st_mode & (owner_only ? 0600 : 07777));
        }
        if (auto written = write_all(file.get(), bytes); !written) {
            return fail(written.error());
        }
        // The content must be on disk before the rename; otherwise a power cut could leave the
        // target's name on an empty or partial file.
        if (::fsync(file.get()) != 0) {
            return fail(base::last_os_error());
        }
        if (auto closed = file.close(); !closed) {
            return fail(closed.error());
        }
    }
    // Readers see either the whole old file or the whole new one. Those who have the old one open
    // keep reading it.
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        return fail(base::last_os_error());
    }
    // The rename itself lives in the directory; flush that too so it survives a power cut.
    OwnedFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // By now the new content is in place, so a directory that cannot be opened or flushed is not
    // reported as a failure.
    if (dir.is_open()) {
        ::fsync(dir.get());
    }
    return {};
}

std::optional<std::string> stored_name(const fs::path& path) {
    if (!entry_exists(path)) {
        return std::nullopt;
    }
    // The name comes from the path as given, not from a directory listing.
    return path_to_os_text(path.filename());
}

std::string path_key(const fs::path& path) {
    // Plain bytes without normalising: "a/../b" and "b" get different keys even where they lead to
    // the same file.
    return path_to_os_text(path);
}

// Each descriptor under /proc/<pid>/fd is a link to what it has open; stat() follows it to the
// file itself, so the same file is recognised by device and inode whatever path opened it.
bool file_held_open(const fs::path& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        return false;
    }
    const auto is_number = [](const char* name) {
        // An empty name would otherwise pass the loop below and count as a number.
        if (*name == '\0') {
            return false;
        }
        for (; *name != '\0'; ++name) {
            if (*name < '0' || *name > '9') {
                return false;
            }
        }
        return true;
    };
    std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes) {
        return false;
    }
    while (const dirent* process = ::readdir(processes.get())) {
        // Process directories are the numeric ones; this skips entries such as "self" and
        // "meminfo".
        if (!is_number(process->d_name)) {
            continue;
        }
        const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_dir.c_str()), ::closedir);
        if (!fds) {
            // False therefore means that no holder was found among the processes this one may look
            // into.
            continue;  // gone meanwhile, or not ours to look into
        }
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!is_number(fd->d_name)) {
                continue;
            }
            struct stat open_file {};
            // A descriptor may be closed between the listing and this stat; a failed stat just
            // moves on to the next one.
            if (::stat((fd_dir + "/" + fd->d_name).c_str(), &open_file) == 0 &&
                open_file.st_dev == target.st_dev && open_file.st_ino == target.st_ino) {
                return true;
            }
        }
    }
    return false;
}

bool can_write(const fs::path& path) {
    // access checks with the real user and group, not the effective ones. A missing path gives
    // false, and the answer holds only for the moment of the call.
    return ::access(path.c_str(), W_OK) == 0;
}

}  // namespace orv::platform
