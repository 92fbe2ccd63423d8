#pragma once

#include <expected>

#include <orv/owlery/layout.hpp>
#include <orv/tracked/errors.hpp>

// The tracked layout is the library's own: it is used only through real directories.
namespace orv::tracked {

// Fails, naming the place, when a directory of the tracked layout below the home (psyches,
// psyches/tracked, its seed, agents, projects and .locks, and the bare repository's worktrees)
// is a symbolic link. Through such a link the library would move a user's directory aside, give
// it a ".git" and commit its files, or write its branches into a user's repository. Nothing is
// created or changed when it fails. A home reached through a link above it (a user's choice of
// disk) is the user's business and works as any other.
std::expected<void, TrackedError> check_layout_has_no_links();
std::expected<void, TrackedError> check_layout_has_no_links(const owlery::Layout& layout);

}  // namespace orv::tracked
