#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/tracked/errors.hpp>

// An agent's history as a person reads it: its commits, newest first.
namespace orv::ops {

struct HistoryEntry {
    std::string commit;        // the full id
    std::string short_commit;  // as git abbreviates it
    std::string time;          // committer time, RFC 3339 in UTC
    std::string subject;
    std::optional<std::string> project;  // the commit stamp's "Project:", when it has one
};

// The commits of branch a-<id>, newest first, without the repository's root commit; with `path`
// (relative to the worktree, taken literally), only those that changed it; at most `max_count`
// (0: all). An agent without a branch has none.
std::expected<std::vector<HistoryEntry>, tracked::TrackedError> agent_history(
    std::string_view id, std::optional<std::string_view> path, std::size_t max_count = 0);

}  // namespace orv::ops
