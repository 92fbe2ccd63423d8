#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Setting an agent's uncommitted and untracked files aside for a rebase, and putting them back.
//
// refs/stash is shared by every worktree of the bare repository, so an entry is never taken
// blindly from its top: each sync's entry is marked with the agent's branch, identified by its
// commit id, and dropped only once it was restored in full. An entry that cannot be restored
// stays in the stash, where nothing of it is lost, and the agent's next sync tries again.
namespace orv::sync {

struct StashEntry {
    std::string commit;
    // The commit holding the untracked files, when the stash took any.
    std::optional<std::string> untracked;
    bool operator==(const StashEntry&) const = default;
};

// Stashes the worktree's uncommitted and untracked files as this branch's sync entry. Nothing when
// there was nothing to set aside (or git failed to).
std::optional<StashEntry> stash_for_sync(const std::filesystem::path& worktree,
                                         std::string_view branch);

// This branch's sync entries still in the stash (a sync could not put them back, or was killed
// before it could), oldest first.
std::vector<StashEntry> leftover_entries(const std::filesystem::path& worktree,
                                         std::string_view branch);

// Puts the entry's files back unless that would overwrite anything: a file of the entry that was
// changed (or made) in the worktree since the entry was taken keeps its new content, and the
// entry stays. A merge with a rebased branch that does not apply cleanly is undone on the entry's
// own files only. True when the entry was restored and dropped.
bool restore_entry(const std::filesystem::path& worktree, const StashEntry& entry);

}  // namespace orv::sync
