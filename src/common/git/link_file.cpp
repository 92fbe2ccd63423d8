/*
 * Rejects invalid text before cutting views from it, and copies out only a path that passes.
 */
#include "common/git/link_file.hpp"

#include "base/utf8.hpp"

namespace orv::git {

std::optional<std::string> linked_path_text(std::string_view text, std::string_view prefix) {
    if (!base::is_valid_utf8(text)) {
        return std::nullopt;
    }
    const std::string_view line = base::trim(text);
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view path = base::trim(line.substr(prefix.size()));
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop before it.
    if (path.empty() || path.find_first_of(std::string_view("\n\r\0", 3)) != path.npos) {
        return std::nullopt;
    }
    return std::string(path);
}

}  // namespace orv::git
