#include "platform/fs.hpp"

#include <system_error>

// The file helpers that std::filesystem already makes the same on every operating system.
namespace orv::platform {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_unusable_file(const base::IoError& error) {
    return error.code == std::errc::invalid_argument || error.code == std::errc::file_too_large;
}

}  // namespace orv::platform
