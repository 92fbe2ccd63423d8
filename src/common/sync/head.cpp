#include "common/sync/head.hpp"

#include <string_view>

#include "base/utf8.hpp"
#include "common/git/index_lock.hpp"
#include "platform/fs.hpp"

namespace orv::sync {

namespace fs = std::filesystem;

std::optional<std::string> head_branch(const fs::path& worktree) {
    constexpr std::string_view kRef = "ref: refs/heads/";
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;
    }
    const auto head = platform::read_regular_file(*admin / "HEAD", 4096);
    if (!head) {
        return std::nullopt;
    }
    const std::string_view text = base::trim(*head);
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
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        if (platform::entry_exists(*admin / name)) {
            return *admin / name;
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
    fs::path common = *admin;
    if (const auto text = platform::read_regular_file(*admin / "commondir", 64 << 10)) {
        const fs::path named = platform::path_from_utf8(base::trim(*text));
        if (!named.empty()) {
            common = named.is_absolute() ? named : *admin / named;
        }
    }
    return platform::entry_exists(common / "logs" / "refs" / "stash");
}

}  // namespace orv::sync
