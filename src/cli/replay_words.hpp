#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <orv/sync/decision.hpp>

// What the conflict policy decided when a sync found the remote moved on (sync/decision.hpp), as
// a person reads it and as scripts get it. Pure functions of their arguments.
namespace orv::cli {

// One sentence that starts with the agent's id and ends with the next step, e.g.
//   "quill: brought in 2 commits from the remote; the worktree holds them now (`orv log quill`
//    lists them)."
//   "quill: brought in 1 commit from the remote; where both changed the same lines of notes.md,
//    quill's were kept, and the remote's are in 1a2b3c4 (`orv restore quill notes.md --at
//    1a2b3c4` takes the remote's version)."
//   "quill: the remote's commits (up to 1a2b3c4) and quill's cannot be put together: notes.md is
//    changed on one side and deleted on the other, which no side of a hunk settles; ..."
std::string replay_sentence(const std::string& agent, const sync::ReplayDecision& decision);

// Whether the decision replaced something of the remote's, or could not be made: the cases a
// person must hear of even under -q, and `orv status` shows on the agent's one line.
bool needs_a_look(const sync::ReplayDecision& decision);

// The decision's JSON object (its member names are part of the interface; see README), or null.
nlohmann::ordered_json replay_json(const std::optional<sync::ReplayDecision>& decision);

}  // namespace orv::cli
