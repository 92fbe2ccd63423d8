#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The paths a client names, kept inside the served agent's worktree. A client's model writes them,
// and a path that climbed out (`..`, an absolute path, a link that leads elsewhere) would commit,
// restore or show files of another agent or of the user; one into `.git` would touch the
// repository's own files.
namespace orv::mcp {

struct PathRefusal {
    enum class Why {
        Empty,         // names no file ("", ".", "./")
        NotText,       // holds a NUL character, which no file name holds
        Absolute,      // "/etc/passwd", "C:\\x", "\\\\server\\share": not relative to the worktree
        Parent,        // a ".." part
        GitDirectory,  // a ".git" part (in any case, as Windows and macOS match it)
        LinkOutside,   // a part is a symbolic link that leads out of the worktree
    };
    Why why;
    std::string path;  // as the client wrote it

    std::string message() const;
};

// `path`, relative to `worktree`, as git names it there: its parts joined by "/", without "."
// parts or doubled separators ("./drafts//plan.md" is "drafts/plan.md"). "\\" separates parts as
// "/" does, on every system: a path written for Windows must not climb out elsewhere. Links are
// looked at where the parts exist; the worktree itself need not exist.
std::expected<std::string, PathRefusal> worktree_relative_path(
    const std::filesystem::path& worktree, std::string_view path);

}  // namespace orv::mcp
