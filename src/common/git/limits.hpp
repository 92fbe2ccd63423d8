#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

// The time limit of every git run the library makes, each with why it is what it is. A run that
// outlives its limit is ended with everything it started (runner.hpp); the limit is what a
// waiting caller pays at worst when a git hangs (a network that does not answer, a lock another
// program holds, a disk that stalls).
namespace orv::git::limits {

using std::chrono::milliseconds;

// Each query of the commit stamp (stamp.hpp): it sits on every commit's path, and a missing
// answer only leaves a line out of the stamp.
inline constexpr milliseconds kStampQuery{500};

// Each git run of an agent's payload commit (add, commit) and of a person's `orv commit`, for a
// payload of a few small files: an agent waits for its commit, and staging and committing a few
// files takes git milliseconds. A larger payload adds to it (payload_limit).
inline constexpr milliseconds kPayloadRun{500};

// What a payload adds to its runs' limit: git hashes and compresses every byte it stages and
// looks at every path (the index, the tree of the commit). Plain git on the development machine
// (15 cores, load about 11) took 24 ms per MiB that does not compress and 0.14 ms per path
// (`git add` of 64 MiB: 1.5 s; of 10,000 files: 1.0-1.4 s; `git commit` of either: under 60 ms;
// docs/benchmarks.md): the rates below are ten to fifteen times that, so a machine many times
// slower or busier still commits. Bounded: a git that hangs on a large payload still ends.
inline constexpr milliseconds kPayloadPerMiB{250};
inline constexpr std::chrono::microseconds kPayloadPerPath{2000};
inline constexpr milliseconds kPayloadLongest{180000};

// A busy machine: with N runnable processes per processor a run gets about 1/N of one, and plain
// git, which has no limit, still completes. On the development machine, pinned to two
// processors beside 100 busy processes (load above 100), plain git's add and commit of one small
// file took up to 420 and 600 ms, against 3 to 9 ms idle (docs/benchmarks.md): the payload's
// limit is its idle one times the contention (platform::cpu_contention), up to this many times.
inline constexpr double kMostContention = 60.0;

// The limit of one staging or commit run of `paths` paths holding `bytes` bytes, from `base`,
// on processors with `contention` runnable processes each (never below `base`, never above
// kPayloadLongest unless `base` is).
constexpr milliseconds payload_limit(milliseconds base, std::uint64_t bytes, std::uint64_t paths,
                                     double contention = 1.0) {
    // Past the longest limit nothing more counts: each term is capped before it is added.
    constexpr std::uint64_t kMostBytes =
        static_cast<std::uint64_t>(kPayloadLongest / kPayloadPerMiB + 1) << 20;
    constexpr std::uint64_t kMostPaths =
        static_cast<std::uint64_t>(kPayloadLongest / kPayloadPerPath + 1);
    const milliseconds for_bytes(static_cast<milliseconds::rep>(
        (std::min(bytes, kMostBytes) * static_cast<std::uint64_t>(kPayloadPerMiB.count())) >> 20));
    const auto for_paths = std::chrono::duration_cast<milliseconds>(
        kPayloadPerPath * static_cast<std::chrono::microseconds::rep>(std::min(paths, kMostPaths)));
    const double busy = std::clamp(contention, 1.0, kMostContention);
    const auto idle = static_cast<double>((base + for_bytes + for_paths).count());
    const milliseconds loaded(static_cast<milliseconds::rep>(
        std::min(idle * busy, static_cast<double>(kPayloadLongest.count()))));
    return std::max(base, loaded);
}

// `git worktree prune`, best effort on the path of every worktree check: a prune that does not
// finish in time is tried again by the next check.
inline constexpr milliseconds kPrune{500};

// Each step of the bootstrap (init, configuration, the root commit, main, HEAD): each writes a
// few small files once per home.
inline constexpr milliseconds kBootstrapStep{2000};

// A worktree's add, which checks out every file of the agent's branch, and the checkout that
// finishes an add cut off half-way.
inline constexpr milliseconds kWorktreeAdd{2000};

// Each run of the commit that brings an agent over from the legacy flat layout: a handful of
// files, once per agent, inside the first use of an old home.
inline constexpr milliseconds kMigrationCommit{2000};

// A local run that reads or writes a few small files and answers at once: a person's query about
// the home (status, a commit's id, a restore's checks and the restore itself), the remote's
// configuration, an aborted rebase. Only a git that hangs reaches it.
inline constexpr milliseconds kLocalQuery{5000};

// A log of an agent's branch for a person: it reads the whole history, which grows with the
// agent's life.
inline constexpr milliseconds kHistory{10000};

// What an agent's files held and how they changed, for a person or an agent to read (a file at a
// commit, a diff, a log with its patches, the worktree's files, a removal's checks): it grows with
// the files' sizes and the history's length, never with a remote.
inline constexpr milliseconds kContent{30000};

// The sync's runs that talk to the remote or rewrite a worktree (push, fetch, the ssh settings
// lookup for them, the replay's picks in its scratch worktree and that worktree's add, the move
// of the branch with its worktree, an older version's stash entry put back): a remote across a
// slow network answers in seconds, a pick or a merge writes as many files as changed, and the
// sync runs after the commit is safe, so it may take that long.
inline constexpr milliseconds kSyncStep{30000};

// The longest limit a run that leaves a run marker gets (the sync's): what a marker written
// before markers carried their limit stands for, and the most a marker's limit is believed.
inline constexpr milliseconds kLongestMarkedRun = kSyncStep;

// `git gc --auto` and `git pack-refs --all` on the bare repository, run in the foreground after
// a successful sync at most once a day and on every repair: packing a large repository takes a
// while.
inline constexpr milliseconds kHousekeeping{60000};

// `git pack-refs --all` on the path of a commit that finds many loose refs: it writes one file
// and removes one per loose ref (10,000 took 0.3 s on Linux; a slow disk, or a scanner that opens
// every new file on Windows, takes many times that), and it only saves time later.
inline constexpr milliseconds kPackRefs{30000};

// `git fsck --connectivity-only` on a repair: it reads every object reachable from the branches,
// far longer than any commit's run.
inline constexpr milliseconds kFsck{300000};

}  // namespace orv::git::limits
