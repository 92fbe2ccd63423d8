#pragma once

// A git run of the library whose process died during it, as the next call finds it: the marker
// the run left (the writer program leaves it and ends), and lock files dated against it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"

namespace orv::testing {

// The file the run leaves beside its locks (git/run_marker.hpp).
inline std::filesystem::path dead_run_marker(const std::filesystem::path& dir) {
    return dir / "orv-git-run";
}

// Leaves, in `dir`, the marker of a run with that limit whose process is gone.
inline void leave_dead_run(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
    platform::LaunchSpec launch;
    launch.program = writer_program();
    launch.args = {"die-in-run", dir.string(), std::to_string(limit.count())};
    const auto run = platform::run_to_end(launch);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->out, "marked\n");
}

// A lock file dated `offset` from when the dead run in its directory (or `marker_dir`) began.
inline void write_lock_dated(const std::filesystem::path& lock,
                             const std::filesystem::path& marker_dir,
                             std::chrono::milliseconds offset, std::string_view content = "") {
    write_text(lock, content);
    std::filesystem::last_write_time(
        lock, std::filesystem::last_write_time(dead_run_marker(marker_dir)) + offset);
}

}  // namespace orv::testing
