#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>

// How the ops read the tracked repository for a person or an agent to look at: queries that take
// no lock a writer needs, and the options that make a diff or a patch read the same whatever the
// user's git configuration says of diffs.
namespace orv::ops {

// A query of the library's repository at `dir` (Bare or Worktree), with "--no-optional-locks"
// (a look must never take the index lock an agent's commit needs) and limits::kContent; git's
// answer decoded and trimmed, or with `raw` its bytes as written.
std::expected<std::string, git::GitError> run_view(git::Place place,
                                                   const std::filesystem::path& dir,
                                                   std::vector<std::string> args, bool raw = false);

// The leading options and `subcommand` ("diff", "log") with what every difference is written
// with: paths literal and shown as UTF-8, "a/" and "b/" before them, no colour, no rename
// detection, none of the user's diff programs or text conversions, three lines of context; each
// file's counts ("--numstat -z") and, with `patch`, the patch after them. (A user's
// diff.orderFile still orders the files: "-O" with the null device would turn it off, but a git
// that does not know the system's null device by its name, as under Wine, fails on it.)
std::vector<std::string> diff_arguments(std::string_view subcommand, bool patch);

}  // namespace orv::ops
