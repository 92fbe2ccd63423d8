#pragma once

#include <string_view>
#include <vector>

#include <orv/tracked/agent_id.hpp>
#include <orv/types/agent_info.hpp>

// Creation of an agent's info.json in its worktree.
namespace orv::tracked {

// Writes info.json for the agent when its worktree has none yet, filled from the agent's earlier
// info file under the owlery (its project history and modification time) and this machine's
// name. An existing info.json is never touched. True only when a new file was written; every
// other problem falls back to a default. Prints nothing; never writes under the owlery. The
// caller has made the worktree directory.
bool import_agent_info(const AgentId& agent_id);

// The project history of an agent's earlier info file, from the file's text: the elements of its
// top-level "project_history" array in order, a bare name becoming an entry with no branch first
// and last seen at `stamp`, every element that is neither a name nor a full entry dropped. Text
// that is not strict JSON (base::parse_json_strictly) holds none.
std::vector<types::ProjectHistoryEntry> project_history_from_info_text(std::string_view text,
                                                                       std::string_view stamp);

}  // namespace orv::tracked
