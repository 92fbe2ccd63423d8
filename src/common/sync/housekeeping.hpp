#pragma once

#include <chrono>
#include <expected>

#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>

// The tracked repository's housekeeping. The library's own git runs switch git's automatic
// housekeeping off (it would start inside a commit's time limit, and on Windows run there in the
// foreground), so loose objects and refs would pile up for good; instead the library runs it
// itself where it costs no commit: after a successful sync, at most once a day, and when a person
// asks for a repair.
namespace orv::sync {

// `git gc --auto` on the bare repository (git's own thresholds: it does nothing until there is
// enough to do), in the foreground and under the repository's lock, with a limit of its own.
// Records the time, so that housekeep_if_due waits a day from here.
std::expected<void, git::GitError> housekeep(
    std::chrono::milliseconds limit = git::limits::kHousekeeping);

// housekeep(), when the last one is a day old or more (or never ran) and no other writer holds
// the repository's lock just now. Costs one look at a file's time otherwise.
void housekeep_if_due();

}  // namespace orv::sync
