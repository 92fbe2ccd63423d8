#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/base/io_error.hpp>

// Starting this program again as a process of its own that outlives this one: a program that
// runs until told to stop, put in the background. Unlike the library's children (process.hpp),
// it is in no process group, reaper or job of this process's: ending this process leaves it
// running. On Linux it starts in a session of its own with no terminal, its standard input the
// null device; on Windows it has no console. Its standard output and error are appended to
// `output`.
namespace orv::platform {

// This program's own file, as the system started it.
std::expected<std::filesystem::path, base::IoError> own_program();

// Starts own_program() with `args`; the new process's id.
std::expected<std::int64_t, base::IoError> start_detached(const std::vector<std::string>& args,
                                                          const std::filesystem::path& output);

}  // namespace orv::platform
