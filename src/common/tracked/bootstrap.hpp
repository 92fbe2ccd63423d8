#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <orv/owlery/layout.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::tracked {

// The bare repository <tracked>/seed, bootstrapped on first use (configuration, the fixed root
// commit on main, HEAD); on every later call only stale worktree records are pruned. Either way
// the legacy-layout migration runs afterwards, and its outcome never changes this result.
std::expected<std::filesystem::path, TrackedError> ensure_tracked_repo();
std::expected<std::filesystem::path, TrackedError> ensure_tracked_repo(
    const owlery::Layout& layout);

// `git worktree prune` in the bare repository (limits::kPrune), best effort: records of worktrees
// whose directories are gone (or hold no ".git") would block re-adding them. The prune runs only
// when a look finds such a record; the look is skipped while the directories it covers are
// unchanged since the last one, unless `look_anyway`.
void prune_worktree_records(const owlery::Layout& layout, bool look_anyway = false);

// Whether the bare repository has a main branch. Missing only on a definite answer: no ref file
// and no packed entry, or git's own "no such ref". A failure to find out is Unknown, never
// Missing: only a main known to be missing may be made again.
enum class MainRef { Present, Missing, Unknown };
MainRef main_ref(const std::filesystem::path& bare);

}  // namespace orv::tracked
