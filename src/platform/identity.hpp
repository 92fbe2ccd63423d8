#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Names for processes that never pass to another process, for files that say who wrote them.
namespace orv::platform {

// Names one process for as long as it lives and never another: its id together with its start
// time (an id alone can pass to a new process). Nothing when no process of that id is running.
std::optional<std::string> running_process_identity(std::int64_t pid);
// This process's identity in the same form.
std::string own_process_identity();

}  // namespace orv::platform
