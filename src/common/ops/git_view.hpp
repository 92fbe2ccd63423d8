#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "../git/runner.hpp"

// How the ops read the tracked repository for a person or an agent to look at: queries that take
// no lock a writer needs, and the options that make a diff or a patch read the same whatever the
// user's git configuration says of diffs.
namespace orv::ops {

// A patch of large files takes git a while to write; nothing here talks to a remote.
inline constexpr std::chrono::milliseconds kContentLimit = std::chrono::seconds(30);

// A query in `dir`, with "--no-optional-locks" (a look must never take the index lock an
// agent's commit needs) and kContentLimit; git's answer decoded and trimmed.
std::expected<std::string, git::GitError> run_view(const std::filesystem::path& dir,
                                                   std::vector<std::string> args);

// The leading options and `subcommand` ("diff", "log") with what every difference is written
// with: paths literal and shown as UTF-8, "a/" and "b/" before them, no colour, no rename
// detection, none of the user's diff programs, text conversions or file order, three lines of
// context; each file's counts ("--numstat -z") and, with `patch`, the patch after them.
std::vector<std::string> diff_arguments(std::string_view subcommand, bool patch);

}  // namespace orv::ops
