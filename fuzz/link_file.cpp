// The reader of git's worktree link files (a worktree's ".git" file, an admin "gitdir" file) on
// arbitrary bytes. It never crashes; a path it returns is valid UTF-8, one line with no NUL, not
// empty, trimmed, and stands in the text right after the prefix and white space only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include "support/check.hpp"

namespace {

using orv::fuzz::require;

void check(std::string_view text, std::string_view prefix) {
    const auto path = orv::git::linked_path_text(text, prefix);
    if (!path) {
        return;
    }
    require(orv::base::is_valid_utf8(*path), "the path is UTF-8");
    require(!path->empty(), "the path is not empty");
    require(path->find_first_of(std::string_view("\n\r\0", 3)) == path->npos,
            "the path is one line without NUL");
    require(orv::base::trim(*path) == *path, "the path is trimmed");
    const std::string_view line = orv::base::trim(text);
    require(line.starts_with(prefix), "the text starts with the prefix");
    const std::string_view after = line.substr(prefix.size());
    require(after.ends_with(*path) &&
                orv::base::trim(after.substr(0, after.size() - path->size())).empty(),
            "only white space stands between the prefix and the path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, "gitdir:");
    check(text, "");
    return 0;
}
