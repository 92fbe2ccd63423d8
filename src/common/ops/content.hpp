#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <orv/tracked/errors.hpp>

// What an agent's files hold: a file as it was at one of its commits, and what changed between
// two commits or between a commit and the worktree. Only ever the agent's own: a commit must be
// one of its branch's history, a path must stay inside its worktree, and paths are file names,
// never patterns. Read-only: nothing is created, no lock is taken (git's index lock included).
namespace orv::ops {

// Why the content asked for cannot be had, in the terms of whoever asked.
struct ContentRefused {
    enum class Why {
        OutsideWorktree,  // the path leaves the agent's worktree, or enters its .git
        UnknownCommit,    // no commit of that name
        NotInHistory,     // a commit, but not one of the agent's branch
        NotAtCommit,      // the path did not exist at that commit
        NoWorktree,       // the worktree was asked for, and the agent has none just now
        NoCommits,        // the agent's branch holds only the repository's root commit, or
                          // there is no branch at all
    };
    Why why;
    std::string commit;  // as it was named
    std::string path;    // as it was named
    bool operator==(const ContentRefused&) const = default;
};
using ContentError = std::variant<tracked::TrackedError, ContentRefused>;

std::string message(const ContentError& error);

// A path as a person or an agent names it, made the name git has for it in the agent's worktree
// ("drafts/plan.md", "/" between the parts). A relative path is taken from the worktree's top;
// an absolute one must lie inside the worktree. "." and ".." are resolved as text and may not
// leave the worktree; no part may be ".git". Empty text names the worktree's top (as "." does).
// The worktree need not exist.
std::expected<std::string, ContentRefused> worktree_path(std::string_view id,
                                                         std::string_view path);

struct ResolvedCommit {
    std::string commit;        // the full id
    std::string short_commit;  // as git abbreviates it
    bool operator==(const ResolvedCommit&) const = default;
};

// A commit of the agent's history by any name git takes ("1a2b3c4", a full id, "HEAD~2"), HEAD
// naming the agent's branch whether or not it has a worktree. A name is never an option of git.
std::expected<ResolvedCommit, ContentError> resolve_agent_commit(std::string_view id,
                                                                 std::string_view name);

enum class EntryKind { File, Executable, Link, Directory, Submodule };

// One entry of a directory at a commit.
struct DirectoryEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
    bool operator==(const DirectoryEntry&) const = default;
};

struct FileAtCommit {
    ResolvedCommit commit;
    std::string path;  // as git names it; empty for the worktree's top
    EntryKind kind = EntryKind::File;
    // A file's bytes exactly as committed (a link's: its target); empty for a directory.
    std::string content;
    // A directory's entries, in git's order; empty for anything else.
    std::vector<DirectoryEntry> entries;
    // The content holds a NUL byte in its first 8000 bytes, as git tells a binary file.
    bool binary = false;
};

// `path` (see worktree_path) as it was at the agent's commit `commit` (see resolve_agent_commit).
std::expected<FileAtCommit, ContentError> file_at_commit(std::string_view id,
                                                         std::string_view commit,
                                                         std::string_view path);

// How much of one file changed.
struct FileStat {
    std::string path;  // as UTF-8 text
    // Lines added and removed; nothing for a binary file.
    std::optional<std::uint64_t> added;
    std::optional<std::uint64_t> removed;
    bool operator==(const FileStat&) const = default;
};

// What git's "--numstat -z", and with it "-p", wrote for one set of changes: the files, then the
// patch. Exposed for the tests of its parsing.
struct Changes {
    std::vector<FileStat> files;
    // A unified diff, the bytes as git writes them (a file's lines need not be UTF-8); empty
    // unless asked for.
    std::string patch;
    bool operator==(const Changes&) const = default;
};

struct DiffRequest {
    std::optional<std::string> from;  // nothing: HEAD, the agent's last commit
    std::optional<std::string> to;    // nothing: the worktree as it is now
    std::vector<std::string> paths;   // only these (see worktree_path); none: everything
    bool patch = true;                // the patch as well as each file's counts
};

struct Difference {
    ResolvedCommit from;
    std::optional<ResolvedCommit> to;  // nothing: the worktree
    Changes changes;
};

// What changed from one of the agent's commits to another, or to the worktree (its files git
// tracks, as `git diff` compares them: a file nobody added yet is not there). Renames show as a
// removal and an addition; the user's diff programs and text conversions never run.
std::expected<Difference, ContentError> agent_diff(std::string_view id, const DiffRequest& request);

// Reads the output of "--numstat -z [-p]" from its start; `rest` is what follows the changes.
Changes parse_changes(std::string_view text, bool with_patch, std::string_view* rest = nullptr);

}  // namespace orv::ops
