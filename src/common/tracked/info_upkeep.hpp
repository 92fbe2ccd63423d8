#pragma once

#include <string_view>

// Creation of an agent's info.json in its worktree.
namespace orv::tracked {

// Writes info.json for the agent when its worktree has none yet, filled from the agent's earlier
// info file under the owlery (its project history and modification time) and this machine's
// name. An existing info.json is never touched. True only when a new file was written; every
// other problem falls back to a default. Prints nothing; never writes under the owlery. The
// caller has validated the id and made the worktree directory.
bool import_agent_info(std::string_view agent_id);

}  // namespace orv::tracked
