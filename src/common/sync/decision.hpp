#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/io_error.hpp>

// What the conflict policy decided when a sync replayed an agent's commits over commits another
// machine had pushed: which commits came in, where the agent's side won, and which commit holds
// the side that lost. Kept per agent, beside git's own files for its worktree (the settings file
// has a fixed form), so that a person can look at it after the sync, and replaced by the next
// sync that replays.
namespace orv::sync {

// At most this many of the commits brought in are listed; the count covers all of them.
inline constexpr std::size_t kListedCommits = 100;

struct ReplayDecision {
    std::string time;           // when the sync replayed (RFC 3339, UTC)
    std::string remote_commit;  // the remote's tip the agent's commits went onto: the other side
    std::string head;           // the branch's tip after the replay
    std::size_t brought_in_count = 0;
    std::vector<std::string> brought_in;  // the remote's commits the branch lacked, newest first
    // Paths where a conflicting hunk of the remote's was replaced by the agent's committed one.
    std::vector<std::string> agent_won;
    // Paths the remote changed that the agent had changed too, uncommitted (or had untracked):
    // the worktree keeps the agent's version as it was; the branch has the remote's.
    std::vector<std::string> kept_uncommitted;
    // Paths where the remote's commits and the agent's conflict in a way no side of a hunk
    // settles (changed on one side, deleted on the other): then nothing was replayed, the branch
    // and the worktree are as they were, and every sync meets the same until a person decides.
    std::vector<std::string> unsettled;

    bool replayed() const { return unsettled.empty(); }
    // Whether the agent's side took the place of something of the remote's.
    bool set_remote_text_aside() const { return !agent_won.empty() || !kept_uncommitted.empty(); }
    bool operator==(const ReplayDecision&) const = default;
};

// The record's JSON text, and back; nothing for text that is not such a record.
std::string decision_json(const ReplayDecision& decision);
std::optional<ReplayDecision> decision_from_json(std::string_view text);

// The last decision kept for the worktree, read without a git run; nothing when there is none
// (or it is damaged: it only tells, and the next replay writes it again).
std::optional<ReplayDecision> last_replay(const std::filesystem::path& worktree);
// The same, from the worktree's administrative directory as git::git_dir_of found it.
std::optional<ReplayDecision> last_replay_in(const std::filesystem::path& admin);
// Keeps `decision` as the worktree's last one, replacing the file whole.
std::expected<void, base::IoError> keep_last_replay(const std::filesystem::path& worktree,
                                                    const ReplayDecision& decision);

}  // namespace orv::sync
