#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// git's ref files, read where a git run would cost more than the answer: the commit a worktree's
// HEAD names, and whether a repository holds many loose refs. Only what the files say plainly is
// answered; anything else (a ref kept only in packed-refs, a reftable repository, a file that is
// not as git writes it) is left to git.
namespace orv::git {

// The commit id HEAD names in the worktree at `worktree` (its ".git" link file, HEAD in the
// administrative directory that names, and the loose ref HEAD names in the repository's common
// directory, or the id HEAD holds when detached): nothing when the files do not say it that way.
std::optional<std::string> head_commit_in_files(const std::filesystem::path& worktree);

// How many loose refs (one file each) lie directly in the directories `ref_dirs` of a repository
// (its refs/heads, say), counted up to `enough` and no further: the cost is that of reading at
// most `enough` directory entries, however many there are.
std::size_t loose_refs_up_to(std::span<const std::filesystem::path> ref_dirs, std::size_t enough);

}  // namespace orv::git
