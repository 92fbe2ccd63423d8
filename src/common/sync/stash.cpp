#include <orv/sync/stash.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <orv/base/utf8.hpp>
#include <orv/git/refusal.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/worktree_git.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using detail::git_in;
using detail::kLongLimit;
using detail::split;

// The shared stash is changed only under the repository's lock, so that one sync's push cannot
// slip between another's push and its look at the top of the stash, nor its drop renumber the
// entries another is about to drop.
constexpr std::chrono::milliseconds kStashLockPatience{60000};

// The message every sync entry carries; git shows it as "On <branch>: <message>".
std::string marker(std::string_view branch) {
    return owlery::sync_stash_message(branch);
}

struct Listed {
    StashEntry entry;
    std::string subject;
};

// The stash's entries, newest first (at most `count` of them when given).
std::vector<Listed> list_entries(const fs::path& worktree, std::optional<int> count = {}) {
    std::vector<std::string> args = {"stash", "list", "--format=%H %P%x09%gs"};
    if (count) {
        args.push_back("-" + std::to_string(*count));
    }
    auto listed = git_in(worktree, args, kLongLimit);
    if (!listed) {
        return {};
    }
    std::vector<Listed> entries;
    for (std::string_view line : split(*listed, '\n')) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> ids = split(base::trim(line.substr(0, tab)), ' ');
        if (ids.size() < 2) {
            continue;
        }
        Listed item{{std::string(ids[0]), std::nullopt}, std::string(line.substr(tab + 1))};
        if (ids.size() >= 4) {
            item.entry.untracked = std::string(ids[3]);
        }
        entries.push_back(std::move(item));
    }
    return entries;
}

bool is_entry_of(const Listed& listed, std::string_view branch) {
    return listed.subject.ends_with(": " + marker(branch));
}

// The runner trims what git prints, which would eat the leading blanks of a first file name; so
// file names are only ever read from records that begin with something else.

// A file's path and blob id in a listing; the id is empty where the entry has no such file.
struct ListedFile {
    std::string path;
    std::string id;
};

// `git ls-tree -r -z <tree>`: "<mode> <type> <id>\t<path>" records.
std::vector<ListedFile> tree_files(const detail::GitResult& listed) {
    std::vector<ListedFile> files;
    if (listed) {
        for (std::string_view record : split(*listed, '\0')) {
            const std::size_t tab = record.find('\t');
            if (tab == std::string_view::npos) {
                continue;
            }
            const std::vector<std::string_view> fields = split(record.substr(0, tab), ' ');
            files.push_back({std::string(record.substr(tab + 1)),
                             fields.size() == 3 ? std::string(fields[2]) : std::string()});
        }
    }
    return files;
}

std::vector<std::string> tree_paths(const detail::GitResult& listed) {
    std::vector<std::string> paths;
    for (ListedFile& file : tree_files(listed)) {
        paths.push_back(std::move(file.path));
    }
    return paths;
}

// `git diff --raw -z --no-renames`: ":<mode> <mode> <id> <id> <status>" then the path, each ended
// by a NUL. The second id is the file's in the newer commit: all zeros where it was deleted.
std::vector<ListedFile> diff_files(const detail::GitResult& listed) {
    std::vector<ListedFile> files;
    if (listed) {
        const std::vector<std::string_view> fields = split(*listed, '\0');
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            if (!fields[i].starts_with(':')) {
                continue;
            }
            const std::vector<std::string_view> words = split(fields[i], ' ');
            std::string id = words.size() >= 4 ? std::string(words[3]) : std::string();
            if (id.find_first_not_of('0') == std::string::npos) {
                id.clear();
            }
            files.push_back({std::string(fields[i + 1]), std::move(id)});
        }
    }
    return files;
}

// The files an entry holds, relative to the worktree: those git tracks (changed in the worktree
// or the index) and the untracked ones, each with the entry's blob id for it. Nothing when git
// cannot say.
struct EntryFiles {
    std::vector<std::string> tracked;
    std::vector<std::string> untracked;
    std::map<std::string, std::string> ids;  // empty where the entry deletes the file
};

std::optional<EntryFiles> files_of(const fs::path& worktree, const StashEntry& entry) {
    const auto changed = git_in(
        worktree,
        {"diff", "--no-renames", "--raw", "--no-abbrev", "-z", entry.commit + "^1", entry.commit},
        kLongLimit);
    if (!changed) {
        return std::nullopt;
    }
    EntryFiles files;
    for (ListedFile& file : diff_files(changed)) {
        files.tracked.push_back(file.path);
        files.ids[file.path] = std::move(file.id);
    }
    if (entry.untracked) {
        const auto untracked =
            git_in(worktree, {"ls-tree", "-r", "-z", *entry.untracked}, kLongLimit);
        if (!untracked) {
            return std::nullopt;
        }
        for (ListedFile& file : tree_files(untracked)) {
            files.untracked.push_back(file.path);
            files.ids[file.path] = std::move(file.id);
        }
    }
    return files;
}

// The path of one record of `git status --porcelain=v2 -z --no-renames`: after eight fields for
// an ordinary change ("1 ..."), ten for an unmerged one ("u ..."), one for an untracked or an
// ignored file ("? ...", "! ..."). Version 2 is used because every record starts with its kind:
// version 1 starts with a blank for an unstaged change, which the runner's trimming would eat.
std::optional<std::string_view> status_path(std::string_view record) {
    int fields = 0;
    switch (record.empty() ? '\0' : record.front()) {
        case '1':
            fields = 8;
            break;
        case 'u':
            fields = 10;
            break;
        case '?':
        case '!':
            fields = 1;
            break;
        default:
            return std::nullopt;
    }
    for (int i = 0; i < fields; ++i) {
        const std::size_t space = record.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        record.remove_prefix(space + 1);
    }
    return record;
}

// Every path the worktree differs from HEAD in: changed, staged, deleted or untracked.
std::optional<std::set<std::string>> changed_in_worktree(const fs::path& worktree) {
    const auto status = git_in(
        worktree, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames"},
        kLongLimit);
    if (!status) {
        return std::nullopt;
    }
    std::set<std::string> paths;
    for (std::string_view record : split(*status, '\0')) {
        if (record.empty()) {
            continue;
        }
        const auto path = status_path(record);
        if (!path) {
            return std::nullopt;  // a record not understood: better to restore nothing
        }
        paths.emplace(*path);
    }
    return paths;
}

std::string nul_joined(const std::vector<std::string>& paths) {
    std::string joined;
    for (const std::string& path : paths) {
        joined += path;
        joined += '\0';
    }
    return joined;
}

// Takes back what a failed apply wrote: git applies the tracked changes (conflict markers
// included) before it gives up. Before the apply none of the entry's files differed from HEAD
// (restore_entry checked), so putting exactly those files back to HEAD, and removing those HEAD
// does not have, discards nothing but the half-applied copy; every other file is left alone.
void undo_apply(const fs::path& worktree, const EntryFiles& files) {
    std::vector<std::string> all = files.tracked;
    all.insert(all.end(), files.untracked.begin(), files.untracked.end());
    (void)git_in(worktree,
                 {"--literal-pathspecs", "reset", "-q", "HEAD", "--pathspec-from-file=-",
                  "--pathspec-file-nul"},
                 kLongLimit, nul_joined(all));
    const std::vector<std::string> head_names =
        tree_paths(git_in(worktree, {"ls-tree", "-r", "-z", "HEAD"}, kLongLimit));
    const std::set<std::string> in_head(head_names.begin(), head_names.end());
    std::vector<std::string> back_to_head;
    for (const std::string& path : all) {
        if (in_head.contains(path)) {
            back_to_head.push_back(path);
        } else {
            std::error_code ignored;
            fs::remove(worktree / platform::path_from_utf8(path), ignored);
        }
    }
    if (!back_to_head.empty()) {
        (void)git_in(worktree,
                     {"--literal-pathspecs", "checkout", "-q", "HEAD", "--pathspec-from-file=-",
                      "--pathspec-file-nul"},
                     kLongLimit, nul_joined(back_to_head));
    }
}

void drop_entry(const fs::path& worktree, const std::string& commit) {
    auto lock = owlery::lock_repository(kStashLockPatience);
    if (!lock) {
        return;  // it stays in the stash, and the next sync finds it again
    }
    auto listed = git_in(worktree, {"stash", "list", "--format=%H"}, kLongLimit);
    if (!listed) {
        return;
    }
    const std::vector<std::string_view> commits = split(*listed, '\n');
    for (std::size_t index = 0; index < commits.size(); ++index) {
        if (base::trim(commits[index]) == commit) {
            const std::string name = "stash@{" + std::to_string(index) + "}";
            (void)git_in(worktree, {"stash", "drop", "-q", name}, kLongLimit);
            return;
        }
    }
}

// How many of `paths` the worktree holds exactly as the entry has them (an entry's deletion: the
// file is not there), by the blob ids git gives the worktree's files; nothing when git cannot
// say. A link is read through by git here, so it never counts as the same.
std::optional<std::size_t> equal_to_entry(const fs::path& worktree, const EntryFiles& files,
                                          const std::vector<std::string>& paths) {
    std::size_t same = 0;
    std::vector<std::string> to_hash = {"hash-object", "--"};
    std::vector<std::string> expected_ids;
    for (const std::string& path : paths) {
        const std::string& id = files.ids.at(path);
        const fs::path file = worktree / platform::path_from_utf8(path);
        std::error_code ec;
        if (id.empty() || !fs::is_regular_file(fs::symlink_status(file, ec))) {
            same += id.empty() && !platform::entry_exists(file) ? 1 : 0;
            continue;
        }
        to_hash.push_back(path);
        expected_ids.push_back(id);
    }
    if (expected_ids.empty()) {
        return same;
    }
    const auto hashed = git_in(worktree, to_hash, kLongLimit);
    if (!hashed) {
        return std::nullopt;
    }
    const std::vector<std::string_view> ids = split(*hashed, '\n');
    for (std::size_t i = 0; i < expected_ids.size() && i < ids.size(); ++i) {
        same += base::trim(ids[i]) == expected_ids[i] ? 1 : 0;
    }
    return same;
}

// Writes the entry's copies of these files into the worktree (its tracked changes from the entry
// itself, its untracked files from their commit), the index left as it is.
bool put_back_files(const fs::path& worktree, const StashEntry& entry,
                    const std::vector<std::string>& tracked,
                    const std::vector<std::string>& untracked) {
    const auto restore = [&](const std::string& source, const std::vector<std::string>& paths) {
        return paths.empty() ||
               git_in(worktree,
                      {"--literal-pathspecs", "restore", "--source=" + source, "--worktree",
                       "--pathspec-from-file=-", "--pathspec-file-nul"},
                      kLongLimit, nul_joined(paths))
                   .has_value();
    };
    return restore(entry.commit, tracked) &&
           (untracked.empty() || (entry.untracked && restore(*entry.untracked, untracked)));
}

}  // namespace

std::optional<StashEntry> stash_for_sync(const fs::path& worktree, std::string_view branch) {
    auto lock = owlery::lock_repository(kStashLockPatience);
    if (!lock) {
        return std::nullopt;  // nothing set aside: a rebase over local changes refuses to start
    }
    const auto pushed = git_in(
        worktree, {"stash", "push", "--include-untracked", "-m", marker(branch)}, kLongLimit);
    if (!pushed || git::classify_refusal(*pushed) == git::Refusal::NothingToStash) {
        return std::nullopt;
    }
    // Under the lock, the top of the stash is the entry just pushed; the marker confirms it.
    const std::vector<Listed> top = list_entries(worktree, 1);
    if (top.size() != 1 || !is_entry_of(top[0], branch)) {
        return std::nullopt;
    }
    return top[0].entry;
}

std::vector<StashEntry> leftover_entries(const fs::path& worktree, std::string_view branch) {
    std::vector<StashEntry> entries;
    for (const Listed& listed : list_entries(worktree)) {
        if (is_entry_of(listed, branch)) {
            entries.push_back(listed.entry);
        }
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

bool restore_entry(const fs::path& worktree, const StashEntry& entry) {
    const auto files = files_of(worktree, entry);
    const auto changed = changed_in_worktree(worktree);
    if (!files || !changed) {
        return false;
    }
    // The entry's files the worktree no longer has as HEAD has them: changed since the entry was
    // taken, or (untracked ones) there again.
    std::vector<std::string> differing;
    std::vector<std::string> tracked_at_head;
    std::vector<std::string> untracked_absent;
    for (const std::string& path : files->tracked) {
        (changed->contains(path) ? differing : tracked_at_head).push_back(path);
    }
    for (const std::string& path : files->untracked) {
        const bool there = changed->contains(path) ||
                           platform::entry_exists(worktree / platform::path_from_utf8(path));
        (there ? differing : untracked_absent).push_back(path);
    }
    if (!differing.empty()) {
        // A sync cut off after it put the files back, or before the stash took them away, leaves
        // the worktree holding the entry's very copies: nothing of them is to be put back, and
        // the entry is done with once the rest is back. A file that differs from the entry's copy
        // was written after the stash (by a person's editor, say): its new content stays, and
        // so does the entry.
        const auto same = equal_to_entry(worktree, *files, differing);
        if (!same || *same != differing.size()) {
            return false;
        }
        if (!put_back_files(worktree, entry, tracked_at_head, untracked_absent)) {
            return false;
        }
        drop_entry(worktree, entry.commit);
        return true;
    }
    // With the agent's side winning the rebase, a conflict here means the remote changed lines
    // the agent is still editing; merging that is the agent's business, so the entry is kept.
    if (!git_in(worktree, {"stash", "apply", "--index", entry.commit}, kLongLimit)) {
        undo_apply(worktree, *files);
        return false;
    }
    drop_entry(worktree, entry.commit);
    return true;
}

}  // namespace orv::sync
