/*
 * Checks the tracked directories below the home one by one and turns the first symbolic link found
 * into an Io error naming it.
 */
#include "common/tracked/layout.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/owlery/home.hpp"
#include "platform/fs.hpp"

namespace orv::tracked {

namespace {

namespace fs = std::filesystem;

// Asks about the entry itself, so a dangling link counts; a missing one yields false, so a home
// without these directories passes.
bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace

std::expected<void, TrackedError> check_layout_has_no_links() {
    // Built from the home by hand: tracked_dir() would create its directories through a link.
    const fs::path psyches = owlery::home_dir() / "psyches";
    const fs::path tracked = psyches / "tracked";
    const fs::path seed = tracked / "seed";
    // Parents come first: links in a path's leading part are followed, so a linked psyches is
    // reported before anything is looked up through it.
    for (const fs::path& dir : {psyches, tracked, seed, tracked / "agents", tracked / "projects",
                                tracked / ".locks", seed / "worktrees"}) {
        if (is_link(dir)) {
            return std::unexpected(Io{base::io_error_other(
                platform::path_to_utf8_lossy(dir) +
                " is a symbolic link: the library uses its tracked layout only through real "
                "directories and has left it untouched (put the directory itself there)")});
        }
    }
    return {};
}

}  // namespace orv::tracked
