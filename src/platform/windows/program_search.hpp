#pragma once

// Where a program is found: Windows' search of PATH, done by the library itself. Internal to
// src/platform/windows/.

#include <expected>
#include <string>

#include <orv/base/io_error.hpp>

namespace orv::platform::windows {

struct FoundProgram {
    std::wstring path;
    bool remembered = false;  // from an earlier search
};

// The program to start. A bare name is looked up in the directories of PATH only: CreateProcessW's
// own search tries the current directory (and the system directories) first, so a git.exe
// planted in a repository would run in place of the user's. Only .exe and .com files are
// started; nothing startable found is std::errc::no_such_file_or_directory, naming the files that
// were passed over. Where a bare name was found is remembered per PATH and PATHEXT.
std::expected<FoundProgram, base::IoError> find_program(const std::string& program);

// Forgets where `program` was found under the current PATH and PATHEXT: it was removed or moved
// since.
void forget_found_program(const std::string& program);

}  // namespace orv::platform::windows
