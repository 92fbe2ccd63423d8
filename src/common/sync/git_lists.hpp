#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the NUL-separated lists git prints with -z, where a path is never quoted. The runner
// trims what git prints, which would eat the leading blanks of a first file name, so paths are
// only read from records that begin with something else (a mode, a ':').
namespace orv::sync::detail {

// A path's entry in a tree or an index: its mode ("100644", "120000", ...) and object id.
struct TreeEntry {
    std::string mode;
    std::string id;
    bool operator==(const TreeEntry&) const = default;
};

// One record of `git diff-tree`, `diff-index` or `diff-files` with --raw -z --no-renames
// --no-abbrev: the path and its entry on each side, none where that side lacks the path. A
// worktree side whose content git has not hashed (diff-files, diff-index without --cached) has an
// id of all zeros.
struct ChangedPath {
    std::string path;
    std::optional<TreeEntry> before;
    std::optional<TreeEntry> after;
    bool operator==(const ChangedPath&) const = default;
};
std::vector<ChangedPath> raw_changes(std::string_view listed);

// `git ls-files -u -z`: "<mode> <id> <stage>\t<path>" records, gathered per path.
struct UnmergedPath {
    std::string path;
    bool base = false;    // stage 1
    bool ours = false;    // stage 2
    bool theirs = false;  // stage 3
    bool operator==(const UnmergedPath&) const = default;
};
std::vector<UnmergedPath> unmerged_paths(std::string_view listed);

// `git ls-tree -r -z`: "<mode> <type> <id>\t<path>" records.
struct ListedEntry {
    std::string path;
    TreeEntry entry;
    bool operator==(const ListedEntry&) const = default;
};
std::vector<ListedEntry> tree_entries(std::string_view listed);

// Paths for `--pathspec-from-file=- --pathspec-file-nul`, or `--stdin -z`.
std::string nul_joined(const std::vector<std::string>& paths);

// Lines for `git update-index -z --index-info`: each path set to its entry, or removed from the
// index where it has none.
struct IndexChange {
    std::string path;
    std::optional<TreeEntry> entry;
};
std::string index_info(const std::vector<IndexChange>& changes);

// Whether an object id is git's "none" (all zeros).
bool is_null_id(std::string_view id);

}  // namespace orv::sync::detail
