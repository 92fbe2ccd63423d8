/*
 * Checks the layout's directories in the order real_directories() gives them and stops at the
 * first symbolic link, returning its path in an Io error. It only reads file status.
 */
#include <orv/tracked/layout.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>

namespace orv::tracked {

namespace {

namespace fs = std::filesystem;

// Looks at the path itself, not at what a link points to. A missing directory or a failed look is
// not a link, so a layout not yet created passes.
bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace

std::expected<void, TrackedError> check_layout_has_no_links() {
    return check_layout_has_no_links(owlery::home_layout());
}

// The layout's paths are made from the home alone: tracked_dir() would create its directories
// through a link.
std::expected<void, TrackedError> check_layout_has_no_links(const owlery::Layout& layout) {
    for (const fs::path& dir : layout.real_directories()) {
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
