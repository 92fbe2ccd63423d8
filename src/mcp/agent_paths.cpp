/*
 * Turns a path the client wrote into the "/"-joined name git uses, or into a refusal whose message
 * says which rule it broke. The checks run from the text to the file system: NUL, absolute forms,
 * the parts one by one, and links last. Later checks rely on earlier ones: the link walk gets its
 * parts only once none of them is ".." or ".git".
 */
#include <orv/mcp/agent_paths.hpp>

#include <system_error>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>

namespace orv::mcp {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// "C:", "c:x": a drive, which Windows reads as a root of its own.
bool starts_with_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Needs a path that is not empty, since front() of an empty view is undefined. The text tests
// stand beside the library's because std::filesystem follows the system it runs on: on Linux
// "C:\x" is a plain relative name to it.
bool is_absolute_text(std::string_view path) {
    const fs::path as_path = platform::path_from_utf8(path);
    return is_separator(path.front()) || starts_with_drive(path) || as_path.has_root_name() ||
           as_path.is_absolute();
}

// ".git" as a file system that ignores case, and Windows' trailing dots and blanks, sees it.
bool names_git_directory(std::string_view part) {
    // ".git. ." shrinks to ".git" here. A part of dots alone shrinks to nothing and does not
    // match, so ".." needs the caller's own test.
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
        part.remove_suffix(1);
    }
    return base::ascii_lower(part) == ".git";
}

std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character, so the last part is closed like the others. "a//b"
    // gives "a" at 1, an empty part at 2, which is dropped, and "b" at 4.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            const std::string_view part = path.substr(start, i - start);
            if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = i + 1;
        }
    }
    return parts;
}

// Whether `inner` is `outer` or below it; both made canonical by the caller.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole parts, not characters: "/w2" seen from "/w" is "../w2", so outside. Equal
    // paths give ".", which counts as inside; an empty result means there is no relative path, as
    // between two Windows drives.
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

bool enters_git_directory(const fs::path& target, const fs::path& worktree) {
    const fs::path relative = target.lexically_relative(worktree);
    return !relative.empty() && *relative.begin() != "." &&
           names_git_directory(platform::path_to_utf8_lossy(*relative.begin()));
}

// The first part (from the top) that is a link leading out of the worktree or into its .git;
// nothing when every part there is stays inside. Parts that do not exist hold no link.
std::optional<PathRefusal::Why> link_refusal(const fs::path& worktree,
                                             const std::vector<std::string_view>& parts) {
    std::error_code ec;
    // Canonical like the targets below: were the worktree itself reached through a link, a target
    // inside it would otherwise seem to lie outside.
    const fs::path top = fs::weakly_canonical(worktree, ec);
    if (ec) {
        return std::nullopt;
    }
    fs::path place = worktree;
    for (const std::string_view part : parts) {
        place /= platform::path_from_utf8(part);
        const fs::file_status status = fs::symlink_status(place, ec);
        // Nothing below a missing part can exist, so the walk ends. symlink_status does not follow
        // the link, so one that leads nowhere still counts as there and is checked.
        if (ec || !fs::exists(status)) {
            return std::nullopt;
        }
        if (!fs::is_symlink(status)) {
            continue;
        }
        // From the link's own text: canonical forms of a link that leads nowhere stop at the
        // link itself.
        const fs::path link = fs::read_symlink(place, ec);
        if (ec) {
            return PathRefusal::Why::LinkOutside;
        }
        // A relative link starts from the directory that holds it: "../b" as the text of "/w/a/l"
        // means "/w/b".
        const fs::path target =
            fs::weakly_canonical(link.is_absolute() ? link : place.parent_path() / link, ec);
        if (ec || !lies_within(target, top)) {
            return PathRefusal::Why::LinkOutside;
        }
        if (enters_git_directory(target, top)) {
            return PathRefusal::Why::GitDirectory;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string PathRefusal::message() const {
    const std::string named = "\"" + path + "\"";
    switch (why) {
        case Why::Empty:
            return "the path " + named +
                   " names no file: name a file of the worktree, such as "
                   "\"notes.md\"";
        case Why::NotText:
            return "the path " + named + " holds a NUL character, which no file name holds";
        case Why::Absolute:
            return "the path " + named +
                   " is absolute: paths are relative to the agent's "
                   "worktree, such as \"notes.md\" or \"drafts/plan.md\"";
        case Why::Parent:
            return "the path " + named +
                   " climbs out with \"..\": paths stay inside the "
                   "agent's worktree";
        case Why::GitDirectory:
            return "the path " + named +
                   " reaches into .git, the repository's own files, "
                   "which no tool touches";
        case Why::LinkOutside:
            return "the path " + named +
                   " goes through a symbolic link that leads out of the "
                   "agent's worktree";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn about a
    // new reason that has no text.
    return "the path " + named + " cannot be used";
}

std::expected<std::string, PathRefusal> worktree_relative_path(const fs::path& worktree,
                                                               std::string_view path) {
    const auto refused = [path](PathRefusal::Why why) {
        return std::unexpected(PathRefusal{why, std::string(path)});
    };
    if (path.find('\0') != std::string_view::npos) {
        return refused(PathRefusal::Why::NotText);
    }
    if (!path.empty() && is_absolute_text(path)) {
        return refused(PathRefusal::Why::Absolute);
    }
    const std::vector<std::string_view> parts = parts_of(path);
    if (parts.empty()) {
        return refused(PathRefusal::Why::Empty);
    }
    std::string joined;
    for (const std::string_view part : parts) {
        // Refused even where it would seem to stay inside, as in "a/../b": if "a" is a link, ".."
        // climbs from the link's target, not from the worktree.
        if (part == "..") {
            return refused(PathRefusal::Why::Parent);
        }
        if (names_git_directory(part)) {
            return refused(PathRefusal::Why::GitDirectory);
        }
        joined += (joined.empty() ? "" : "/") + std::string(part);
    }
    if (auto why = link_refusal(worktree, parts)) {
        return refused(*why);
    }
    return joined;
}

}  // namespace orv::mcp
