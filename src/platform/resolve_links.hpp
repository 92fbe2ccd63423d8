#pragma once

#include <expected>
#include <filesystem>

#include <orv/base/io_error.hpp>

// The link chain a durable replace follows to the file it replaces, the same std::filesystem code
// on every system. Internal to src/platform/.
namespace orv::platform::detail {

// Follows a chain of symbolic links at `target` to the entry that is finally written. A link is
// only followed to a regular file (or to nothing yet): the rename would otherwise put a file in
// place of a device or a directory somewhere else on the system. Fails with
// std::errc::invalid_argument for such an entry, and with too_many_symbolic_link_levels after 40
// links.
std::expected<std::filesystem::path, base::IoError> resolve_links(std::filesystem::path target);

}  // namespace orv::platform::detail
