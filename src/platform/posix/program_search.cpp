/*
 * Turns a program name into the ordered paths that both the child's exec loop and can_find_program
 * walk, without touching the file system itself.
 */
#include <orv/platform/posix/program_search.hpp>

#include <cstdlib>
#include <string_view>

namespace orv::platform::posix {

bool is_bare_name(const std::string& program) {
    return program.find('/') == std::string::npos;
}

std::vector<std::string> exec_candidates(const std::string& program) {
    if (!is_bare_name(program)) {
        return {program};
    }
    const char* path = ::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    // PATH "/a::/b" and "git" give "/a/git", "./git", "/b/git"; an empty PATH still gives "./git".
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        // Tested after the push, so the last directory is kept; npos + 1 would wrap to 0 and never
        // advance.
        if (colon == std::string_view::npos) {
            return candidates;
        }
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace orv::platform::posix
