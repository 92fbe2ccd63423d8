#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <orv/base/io_error.hpp>

// Small file helpers the library needs beyond std::filesystem.
namespace orv::platform {

// The path as UTF-8 text, or nothing when it is not valid text.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);
// The path as UTF-8 text with every invalid part replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);
// The path as the text a child's argument list or an in-memory key takes: on Linux its bytes
// unchanged (they are what names the file); on Windows UTF-8 with every unpaired surrogate replaced
// by U+FFFD (a child gets UTF-16 text, and path::string() would use the ANSI code page, or throw).
std::string path_to_os_text(const std::filesystem::path& path);

// The path as a key that two spellings of one file share as far as the file system's name rule
// goes: path_to_os_text, with ASCII letters folded to lower case on Windows (whose names match
// without regard to case, so "agent-Quill.lock" is the file "agent-quill.lock").
std::string path_key(const std::filesystem::path& path);

// Whether the path names something once links are followed: a dangling link, or an entry that
// cannot be looked up for any reason, counts as absent.
bool exists_following_links(const std::filesystem::path& path);
// Whether there is an entry at the path itself, links not followed: a dangling link counts as
// present; an entry that cannot be looked up for any reason counts as absent.
bool entry_exists(const std::filesystem::path& path);

// Removes the tree at `path` as std::filesystem::remove_all does. On Windows a read-only file
// (git makes its objects read-only) cannot be deleted, so the attribute is cleared first there.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);

// The null device as a path: "/dev/null", or "NUL" on Windows.
std::string null_device_path();

// Reads a file the library may find damaged or replaced by something else: only a regular file of
// at most `max_bytes` is read. Anything else at the path (a FIFO, a device such as /dev/zero, a
// directory) fails with std::errc::invalid_argument without blocking, and a larger file fails with
// std::errc::file_too_large without filling memory.
std::expected<std::string, base::IoError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes);
// True for the two failures above: what is at the path is not a file the reader could use.
bool is_unusable_file(const base::IoError& error);

std::expected<std::string, base::IoError> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all of `bytes`; closes it before returning.
std::expected<void, base::IoError> write_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// Whether a running process holds the file open (on Linux: has a descriptor of it; on Windows: has
// it open so that it cannot be opened exclusively). Slow on Linux, where every process's
// descriptors are looked at: for the rare decision whether a lock file is somebody's. A process
// this user may not look into counts as not holding it.
bool file_held_open(const std::filesystem::path& path);

// Whether this process may create and remove entries in the directory (or write the file).
bool can_write(const std::filesystem::path& path);

// Renames the file `temporary` over `target`, the last step of a write-then-rename. On Linux one
// rename(2). On Windows as replace_file_durably renames: the file flushed first, then renamed with
// POSIX semantics where the system has them (a reader's handle does not stand in the way), else
// tried again for up to 2 s while another program (an editor, the search indexer, an antivirus
// scan, a sync client) holds the target open without letting it be replaced.
std::expected<void, base::IoError> rename_over(const std::filesystem::path& temporary,
                                               const std::filesystem::path& target);

// Renames a file or a directory to a free name, tried again for up to `patience` while another
// program holds it (held_elsewhere). On Linux an open handle never stops a rename: one try.
std::expected<void, base::IoError> rename_patiently(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    std::chrono::milliseconds patience);

// Whether a failure says that another program holds the entry: on Windows a sharing or lock
// violation, or access refused (what renaming a directory meets while a program has a file, or
// its current directory, inside it). Always false on Linux.
bool held_elsewhere(const base::IoError& error);

// Last modification time of the entry a path names (links followed).
std::expected<std::chrono::system_clock::time_point, base::IoError> modification_time(
    const std::filesystem::path& path);

// The last component of `path` as the file system stores it: on Windows, whose names match
// without regard to case, the stored name may differ in case from the one asked for ("Quill" may
// find "quill"); on Linux it is the name asked for. Nothing when there is no such entry.
std::optional<std::string> stored_name(const std::filesystem::path& path);

// What tells one state of a file from a later one without reading it. git never rewrites its
// files in place: it writes a new file and renames it over the old one (or appends, as to a log),
// so every change shows in the file's identity, size or times.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // the inode (Windows: the file index)
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last modification, in nanoseconds since the Unix epoch
    std::int64_t changed_ns = 0;   // last change of the entry itself (contents or attributes)
    bool operator==(const FileVersion&) const = default;
};

// The version of the entry a path names (links followed); nothing when there is none, or it
// cannot be looked up.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// Who may read and write a file that replace_file_durably writes.
enum class FileAccess {
    // As the file it replaces (a new file: as the process's defaults give it).
    KeepExisting,
    // Its owner only, never wider than the file it replaces: on Linux a new file gets mode 0600
    // and an existing file's mode loses every bit for its group and others (the temporary file is
    // made so from the start). On Windows the file takes the access rules of its directory.
    OwnerOnly,
};

// Replaces the file at `target` so that a reader sees either the old or the new content, never a
// mixture, even if the process or the machine stops half-way: the bytes go to a temporary file in
// the same directory, are flushed to disk, and the temporary file is renamed over the target. A
// symbolic link at the target is followed, so the link stays and the file it names is replaced.
// The temporary file's name carries the writing process's identity (temporary_sibling), so the
// temporary files that writers killed half-way left beside the target are removed here too, and
// only those: see remove_leftover_temporaries.
std::expected<void, base::IoError> replace_file_durably(
    const std::filesystem::path& target, std::string_view bytes,
    FileAccess access = FileAccess::KeepExisting);

// The name of a temporary file beside `target` for this process:
// "<target>.tmp-<process id>-<process start>-<unique>", the process named as
// running_process_identity names it, so that it names this process and never a later one that
// reuses its id.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::uint64_t unique);

// Removes the temporary files beside `target` whose writer is gone: those named by
// temporary_sibling for a process that is no longer running, and those an earlier form named by
// the process id alone ("<target>.tmp-<id>-<unique>") when no process of that id runs. A file of a
// writer that is still running is never touched.
void remove_leftover_temporaries(const std::filesystem::path& target);

}  // namespace orv::platform
