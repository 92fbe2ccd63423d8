#pragma once

#include <optional>
#include <string>
#include <string_view>

// The small files git keeps to link a worktree to its repository: the worktree's ".git" file
// ("gitdir: <admin dir>") and the admin directory's "gitdir" file ("<worktree>/.git"). Only the
// text is read here; whether the named paths exist and point back is the caller's to check.
namespace orv::git {

// The path a link file's text names after `prefix` ("gitdir:" for a ".git" file, nothing for an
// admin "gitdir" file), trimmed of surrounding white space (git writes a final line break; CRLF
// from another tool is tolerated). Nothing when the text is not UTF-8, does not start with the
// prefix once trimmed, names an empty path, or holds a line break or NUL inside the path: git
// writes one line, and a file of several is not one of its link files.
std::optional<std::string> linked_path_text(std::string_view text, std::string_view prefix);

}  // namespace orv::git
