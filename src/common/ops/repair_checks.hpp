#pragma once

#include <filesystem>
#include <string>

#include <orv/owlery/layout.hpp>
#include <orv/ops/repair.hpp>

// The checks of a repair that each look at one thing and say what they found: the home's
// settings and lock files, a worktree's index, the repository's objects. What is safe to mend
// is mended; the rest is reported with a next step (repair.hpp).
namespace orv::ops::repair_checks {

void add(RepairReport& report, std::string what, CheckOutcome outcome, std::string detail,
         std::string next_step = {});

// settings.json: one the sync cannot read (a directory, another user's, cut short, a "sync"
// member that is no record) is reported, since the sync is off while it is so; members of the
// wrong type are written right.
void check_settings_file(RepairReport& report, const owlery::Layout& layout);

// The home's own lock files: one this user cannot take.
void check_home_locks(RepairReport& report, const owlery::Layout& layout);

// An agent's index that git cannot read (every commit would fail for good) is set aside and
// rebuilt from HEAD; the worktree's files are left as they are. The caller holds the agent's lock.
void check_index(RepairReport& report, const std::string& id,
                 const std::filesystem::path& worktree);

// Every object reachable from the branches, as `git fsck --connectivity-only` sees it. A
// complaint is checked again under the repository's lock before it is reported: the library's
// writers (housekeeping's repack, say) change the object store while the first look runs.
void check_objects(RepairReport& report, const std::filesystem::path& bare);

}  // namespace orv::ops::repair_checks
