#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/ops/content.hpp>
#include <orv/tracked/errors.hpp>

// An agent's history as a person reads it: its commits, newest first.
namespace orv::ops {

struct HistoryEntry {
    std::string commit;        // the full id
    std::string short_commit;  // as git abbreviates it
    std::string time;          // committer time, RFC 3339 in UTC
    std::string subject;
    std::optional<std::string> project;  // the commit stamp's "Project:", when it has one
    std::string message;                 // the whole message, the stamp included
    // What the commit changed (against its first parent), when asked for.
    Changes changes;
};

// How much of each commit to tell besides its id, time and message.
enum class HistoryDetail {
    Commits,  // nothing more
    Stat,     // each file it changed, with counts of lines
    Patch,    // that, and the patch
};

// The commits of branch a-<id>, newest first, without the repository's root commit; with `path`
// (relative to the worktree, taken literally), only those that changed it; at most `max_count`
// (0: all). An agent without a branch has none.
std::expected<std::vector<HistoryEntry>, tracked::TrackedError> agent_history(
    std::string_view id, std::optional<std::string_view> path, std::size_t max_count = 0,
    HistoryDetail detail = HistoryDetail::Commits);

// One commit of the agent's history (see resolve_agent_commit), with what it changed.
std::expected<HistoryEntry, ContentError> agent_commit(std::string_view id, std::string_view commit,
                                                       HistoryDetail detail = HistoryDetail::Patch);

// The records of `git log -z` with the format below (the message last: it may hold any byte but
// NUL), and with "--numstat" and "--patch" as
// `detail` says; the root commit (no parent) left out. Exposed for the tests of its parsing.
inline constexpr std::string_view kHistoryFormat = "--format=%x1e%H%x1f%h%x1f%cI%x1f%P%x1f%B";
std::vector<HistoryEntry> parse_history(std::string_view text, HistoryDetail detail);

}  // namespace orv::ops
