/*
 * Answers questions about a worktree by reading the files in git's administrative directory. The
 * functions that take a worktree find that directory first, and the "_in" forms do the reading.
 * Whatever cannot be found or read comes out as nothing or false, never as an error.
 */
#include <orv/sync/head.hpp>

#include <string_view>

#include <orv/base/utf8.hpp>
#include <orv/git/link_file.hpp>
#include <orv/platform/fs.hpp>

namespace orv::sync {

namespace fs = std::filesystem;

std::optional<std::string> head_branch(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    return admin ? head_branch_in(*admin) : std::nullopt;
}

std::optional<std::string> head_branch_in(const fs::path& admin) {
    constexpr std::string_view kRef = "ref: refs/heads/";
    const auto head = platform::read_regular_file(admin / "HEAD", 4096);
    if (!head) {
        return std::nullopt;
    }
    const std::string_view text = base::trim(*head);
    // A detached HEAD holds a bare commit id and fails the prefix test; a prefix with no name
    // after it is refused too.
    if (!text.starts_with(kRef) || text.size() == kRef.size()) {
        return std::nullopt;
    }
    return std::string(text.substr(kRef.size()));
}

std::optional<fs::path> rebase_state_dir(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;  // a worktree git cannot read has no leftovers of ours
    }
    return rebase_state_in(*admin);
}

std::optional<fs::path> rebase_state_in(const fs::path& admin) {
    // Git keeps a rebase in one of these two directories, depending on the backend that runs it.
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        if (platform::entry_exists(admin / name)) {
            return admin / name;
        }
    }
    return std::nullopt;
}

bool stash_has_entries(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return false;
    }
    // A linked worktree's "commondir" names the repository's own directory, relative to it.
    const fs::path common =
        git::read_linked_path(*admin / "commondir", "", *admin).value_or(*admin);
    // Without a readable "commondir" the administrative directory itself is taken as the shared
    // one, as in a main worktree.
    return platform::entry_exists(common / "logs" / "refs" / "stash");
}

}  // namespace orv::sync
