#pragma once

#include <optional>
#include <string>
#include <string_view>

// What git writes as the subject of a stash entry: "WIP on <branch>: <commit> <subject>" for an
// entry without a message, "On <branch>: <message>" for one with.
namespace orv::git {

// The branch a stash entry's subject names: "WIP on a-quill: ..." or "On a-quill: ..." give
// "a-quill"; anything else (a detached HEAD's "(no branch)") gives nothing.
std::optional<std::string> stash_subject_branch(std::string_view subject);

}  // namespace orv::git
