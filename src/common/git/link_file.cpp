/*
 * Resolves git's link files in stages: a size-capped read, a check of the text, then joining a
 * relative name to a base directory. A failed read or check yields an empty result.
 */
#include <orv/git/link_file.hpp>

#include <system_error>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>

namespace orv::git {

namespace fs = std::filesystem;

namespace {

// Far above any link file git writes: one path and a line break.
constexpr std::size_t kMaxLinkFileBytes = 64 << 10;

}  // namespace

std::optional<std::string> linked_path_text(std::string_view text, std::string_view prefix) {
    if (!base::is_valid_utf8(text)) {
        return std::nullopt;
    }
    const std::string_view line = base::trim(text);
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view path = base::trim(line.substr(prefix.size()));
    // The explicit length 3 keeps the NUL in the set, where a bare literal would end before it.
    // The final line break is already trimmed, so only one inside the path, as in "/a\n/b", is
    // refused.
    if (path.empty() || path.find_first_of(std::string_view("\n\r\0", 3)) != path.npos) {
        return std::nullopt;
    }
    return std::string(path);
}

std::optional<fs::path> read_linked_path(const fs::path& file, std::string_view prefix,
                                         const fs::path& base) {
    const auto text = platform::read_regular_file(file, kMaxLinkFileBytes);
    const auto named_text = text ? linked_path_text(*text, prefix) : std::nullopt;
    if (!named_text) {
        return std::nullopt;
    }
    const fs::path named = platform::path_from_utf8(*named_text);
    // The join is not normalised: "../r" against "/w/a" gives "/w/a/../r".
    return named.is_absolute() ? named : base / named;
}

std::optional<fs::path> git_dir_of(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    std::error_code ec;
    // Links are not followed, so a symlinked ".git" is neither type below and gives nothing, as
    // does a failed lookup.
    const fs::file_status status = fs::symlink_status(dot_git, ec);
    if (fs::is_directory(status)) {
        return dot_git;
    }
    if (!fs::is_regular_file(status)) {
        return std::nullopt;
    }
    return read_linked_path(dot_git, "gitdir:", worktree);
}

bool marked_initializing(const fs::path& admin) {
    const auto reason = platform::read_regular_file(admin / "locked", 4096);
    // An unreadable file, or a lock with another reason, counts as not initializing.
    return reason && base::trim(*reason) == "initializing";
}

}  // namespace orv::git
