#pragma once

// The child's command line and environment block, as CreateProcessW takes them, built before the
// start. Internal to src/platform/windows/.

#include <string>
#include <utility>
#include <vector>

namespace orv::platform::windows {

// The program's path and `args`, quoted so that CommandLineToArgvW (and the C runtime) split them
// back out unchanged.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args);

// Our environment without the `removed` names and with `extra` laid over it (names compare
// without regard to case, as Windows does; the last setting of a name in `extra` wins), as the
// block CreateProcessW takes: sorted by name, each entry ended by a null, and the whole by one
// more.
std::wstring environment_block(const std::vector<std::string>& removed,
                               const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace orv::platform::windows
