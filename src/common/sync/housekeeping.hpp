#pragma once

#include <chrono>
#include <cstddef>
#include <expected>

#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/layout.hpp>

// The tracked repository's housekeeping. The library's own git runs switch git's automatic
// housekeeping off (it would start inside a commit's time limit, and on Windows run there in the
// foreground), so loose objects and refs would pile up for good; instead the library runs it
// itself where it costs no commit: after a successful sync, at most once a day, and when a person
// asks for a repair. Refs are packed there too, and on a commit, as soon as many are loose.
namespace orv::sync {

// A person's upkeep (`orv repair`): `git gc --auto` on the bare repository (git's own
// thresholds: it does nothing until there is enough to do), then `git pack-refs --all` (git's gc
// packs refs only when it finds objects to pack), in the foreground and under the repository's
// lock, each with a limit of its own. Records the time, so that housekeep_if_due waits a day from
// here. The error is the first run's that failed.
std::expected<void, git::GitError> housekeep(
    std::chrono::milliseconds limit = git::limits::kHousekeeping);

// The daily housekeeping, after a successful sync: when the last one is a day old or more (or
// never ran) and no other writer holds the repository's lock just now, `git gc --auto`, and the
// refs packed when many are loose (pack_refs_if_many_loose), as git's own thresholds decide for
// the gc. Packing only then keeps what the loose ref of origin's copy tells (when the sync last
// moved it: ops/agents.hpp's remote_seen) where there is nothing to gain. Costs one look at a
// file's time otherwise.
void housekeep_if_due();

// From this many loose refs on, the refs are packed: git reads every loose ref (a file of its own)
// on each push, fetch and for-each-ref, where a packed one is a line of one file. A home of 5,000
// synced agents holds 10,000 refs, and a push there took 80 ms longer with them loose. After a
// pack each synced commit makes two loose again (the branch and origin's copy of it), so the
// pack comes back about every 128 synced commits, and then has few files to remove.
inline constexpr std::size_t kLooseRefsWorthPacking = 256;

// `git pack-refs --all` under the repository's lock, when the repository holds
// kLooseRefsWorthPacking loose branches and remote-tracking branches or more and no other writer
// holds that lock just now (the next commit tries again). Otherwise it costs reading at most that
// many directory entries.
void pack_refs_if_many_loose(const owlery::Layout& layout);

}  // namespace orv::sync
