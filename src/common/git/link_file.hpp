#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The small files git keeps to link a worktree to its repository: the worktree's ".git" file
// ("gitdir: <admin dir>"), the admin directory's "gitdir" file ("<worktree>/.git") and its
// "commondir" file (the repository, relative to the admin directory). Read here and nowhere
// else; whether the named paths exist and point back is the caller's to check.
namespace orv::git {

// The path a link file's text names after `prefix` ("gitdir:" for a ".git" file, nothing for an
// admin "gitdir" file), trimmed of surrounding white space (git writes a final line break; CRLF
// from another tool is tolerated). Nothing when the text is not UTF-8, does not start with the
// prefix once trimmed, names an empty path, or holds a line break or NUL inside the path: git
// writes one line, and a file of several is not one of its link files.
std::optional<std::string> linked_path_text(std::string_view text, std::string_view prefix);

// The path the link file `file` names (linked_path_text), a relative one read against `base`, as
// git reads it. Nothing when the file is not a regular file that can be read, or holds no link.
std::optional<std::filesystem::path> read_linked_path(const std::filesystem::path& file,
                                                      std::string_view prefix,
                                                      const std::filesystem::path& base);

// The administrative directory a worktree's ".git" file names (a relative name is read against
// the worktree, as git does), or the ".git" directory itself. Nothing when there is neither.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& worktree);

// Whether the admin directory carries git's mark of a worktree add under way: a "locked" file
// that says "initializing", which git removes once the checkout is done.
bool marked_initializing(const std::filesystem::path& admin);

}  // namespace orv::git
