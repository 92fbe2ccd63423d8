#pragma once

#include <filesystem>
#include <optional>

#include <orv/git/stamp.hpp>

// The stamp's facts, kept in this process's memory between commits.
//
// A process commits again and again from the same project, whose HEAD rarely moves meanwhile;
// asking git each time would start processes that cost as much as the commit. The facts are kept
// per directory and per set of the variables that decide which repository git reads there, and
// before each use the files git changes whenever HEAD or its branch moves (the git directory's
// HEAD and logs/HEAD, the ref file HEAD names, packed-refs, reftable/tables.list, the
// configuration, and the ".git" entries discovery walks past) are looked at with stat(): any
// change, any doubt, or a fact that could not be learned asks git again, fact by fact, as
// learn_stamp_facts does.
//
// Timestamps have a granularity: a file changed within the same tick as the one before it, at the
// same size (and, when the file system reuses inode numbers, the same inode), would look the
// same. So, as git does for its index, nothing is kept whose files changed within a few seconds of
// the facts being learned: a later change then always shows in the file's time.
namespace orv::git {

// The facts of the stamp of `dir`: those kept, when they still hold, else learned afresh (and
// kept when they can be checked as above).
StampFacts stamp_facts(const std::filesystem::path& dir);

// The kept facts of `dir` when they still hold; nothing when git would have to be asked.
std::optional<StampFacts> kept_stamp_facts(const std::filesystem::path& dir);

}  // namespace orv::git
