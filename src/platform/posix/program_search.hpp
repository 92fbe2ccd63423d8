#pragma once

// Where a program is looked for. Internal to src/platform/posix/.

#include <string>
#include <vector>

namespace orv::platform::posix {

// The files to try for `program`, in order, as execvp would: the program itself when it names a
// path, else the program in each directory of PATH (an empty entry is the current directory;
// without PATH, /bin and /usr/bin). Built before the start, because the child may not allocate;
// the child runs the first one it can (see spawn.hpp).
std::vector<std::string> exec_candidates(const std::string& program);

// Whether `program` is a bare name, looked up on the search path.
bool is_bare_name(const std::string& program);

}  // namespace orv::platform::posix
