#pragma once

// The child's argument list and environment, built before the start (the child may not allocate).
// Internal to src/platform/posix/.

#include <string>
#include <utility>
#include <vector>

namespace orv::platform::posix {

// NAME=VALUE entries of our environment without the `removed` names (see
// LaunchSpec::removed_env) and with `extra` laid over it; the last setting of a name in `extra`
// wins.
std::vector<std::string> child_environment(
    const std::vector<std::string>& removed,
    const std::vector<std::pair<std::string, std::string>>& extra);

// Pointers to the texts, ended by a null pointer, as execve takes them. The texts must outlive
// the pointers.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

}  // namespace orv::platform::posix
