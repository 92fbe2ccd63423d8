/*
 * Turns git's status output into a list of changes, sorts those by whether their files are still
 * being written, and words them as a commit message. worktree_changes runs git and has
 * changes_from_status parse the output; split_settled and describe_changes each take such a list.
 * Nothing is kept here between calls: what one look learns for the next lives in the caller's Seen
 * map, which must be handed back in each time.
 */
#include <orv/watch/changes.hpp>

#include <algorithm>
#include <array>

#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>

namespace orv::watch {

namespace fs = std::filesystem;

namespace {

// Names listed per kind before "and N more".
constexpr std::size_t kNamesListed = 3;

// The rest of an entry after `count` blank-separated fields: the path, which may hold blanks.
std::string_view after_fields(std::string_view entry, int count) {
    for (int i = 0; i < count; ++i) {
        const std::size_t blank = entry.find(' ');
        if (blank == std::string_view::npos) {
            // Fewer blanks than asked for means a malformed entry. The empty result makes the
            // caller add no change for that path.
            return {};
        }
        // Drops one field and its blank, and no more, so blanks inside the path survive: "? a b"
        // with a count of 1 gives "a b".
        entry.remove_prefix(blank + 1);
    }
    return entry;
}

}  // namespace

std::vector<Change> changes_from_status(std::string_view porcelain_z) {
    std::vector<Change> changes;
    std::vector<std::string_view> fields;
    while (!porcelain_z.empty()) {
        const std::size_t end = porcelain_z.find('\0');
        fields.push_back(porcelain_z.substr(0, end));
        // The last field may come without its NUL; the rest is then taken whole, which also ends
        // the loop.
        porcelain_z.remove_prefix(end == std::string_view::npos ? porcelain_z.size() : end + 1);
    }
    // git's second porcelain form: "1 XY ... <path>" (8 fields before the path), "2 XY ...
    // <path>" then the source as a field of its own (9 fields), "u XY ..." (10), "? <path>".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view entry = fields[i];
        // The shortest usable entry is a letter, a blank and one character of path. Testing the
        // size first keeps the index in range.
        if (entry.size() < 3 || entry[1] != ' ') {
            continue;
        }
        const char form = entry[0];
        if (form == '?') {
            changes.push_back({std::string(entry.substr(2)), ChangeKind::Added});
            continue;
        }
        // XY sits at positions 2 and 3, so both must exist before they are read.
        if (entry.size() < 5) {
            continue;
        }
        const char staged = entry[2];
        const char unstaged = entry[3];
        if (form == '2') {
            const std::string_view path = after_fields(entry, 9);
            // Only a rename takes the old path away. Git also uses form 2 for copies, whose source
            // stays where it was and gets no Deleted entry.
            if (i + 1 < fields.size() && staged == 'R') {
                changes.push_back({std::string(fields[i + 1]), ChangeKind::Deleted});
            }
            // Steps over the source path even when it was not used; otherwise the next round would
            // read that bare path as an entry.
            ++i;
            if (!path.empty()) {
                changes.push_back({std::string(path), ChangeKind::Added});
            }
            continue;
        }
        const std::string_view path = after_fields(entry, form == 'u' ? 10 : 8);
        // Other forms, such as header lines starting with "#", end here.
        if (path.empty() || (form != '1' && form != 'u')) {
            continue;
        }
        ChangeKind kind = ChangeKind::Changed;
        // Deletion is tested first, so a file staged as new and then removed from the worktree
        // ("AD") counts as Deleted, not Added. With neither D nor a staged A, as in ".M", the kind
        // stays Changed.
        if (staged == 'D' || unstaged == 'D') {
            kind = ChangeKind::Deleted;
        } else if (staged == 'A') {
            kind = ChangeKind::Added;
        }
        changes.push_back({std::string(path), kind});
    }
    return changes;
}

std::expected<std::vector<Change>, git::GitError> worktree_changes(
    const fs::path& worktree, const std::vector<std::string>& skipped) {
    // With -z, git gives paths unquoted and ends them with NUL, as the parser expects.
    // --untracked-files=all names the files inside a new directory rather than the directory
    // alone.
    auto status = git::run_git({.place = git::Place::Worktree,
                                .dir = worktree,
                                .args = {"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                         "--untracked-files=all", "--ignore-submodules=all"},
                                .limit = git::limits::kLocalQuery});
    if (!status) {
        return std::unexpected(status.error());
    }
    // run_git trims its output, which is harmless here: every entry begins with its form's letter
    // and ends in NUL.
    std::vector<Change> changes = changes_from_status(*status);
    // Paths are compared as whole text, so a skipped entry must be spelled as git spells it,
    // relative and with "/". Naming a directory does not leave out the files in it.
    std::erase_if(changes, [&](const Change& change) {
        return std::find(skipped.begin(), skipped.end(), change.path) != skipped.end();
    });
    return changes;
}

Settled split_settled(const fs::path& worktree, const std::vector<Change>& changes, Seen& seen,
                      std::chrono::system_clock::time_point now, std::chrono::milliseconds quiet) {
    Settled split;
    Seen looked;
    // The latest modification time that still counts as quiet, in nanoseconds to match
    // modified_ns. With now at 10 s and quiet at 2 s it is 8 s: a file modified at 7.5 s has
    // settled, one modified at 9 s has not unless it matches the last look.
    const auto quiet_since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - quiet)
            .count();
    for (const Change& change : changes) {
        const std::optional<platform::FileVersion> version =
            platform::file_version(worktree / platform::path_from_utf8(change.path));
        if (!version) {
            split.settled.push_back(change);  // gone: nothing more will be written to it
            continue;
        }
        // Recorded for settled files as well as those being written, so a later look can compare
        // either.
        looked[change.path] = *version;
        const auto before = seen.find(change.path);
        const bool unchanged = before != seen.end() && before->second == *version;
        if (version->modified_ns <= quiet_since || unchanged) {
            split.settled.push_back(change);
        } else {
            split.writing.push_back(change);
        }
    }
    // Replaces the map rather than merging into it, so paths that are no longer changed, or are
    // gone, drop out. It must come after the loop, which still reads the earlier look.
    seen = std::move(looked);
    return split;
}

std::string describe_changes(const std::vector<Change>& changes) {
    // The order here is the order of the parts in the message.
    constexpr std::array<std::pair<ChangeKind, std::string_view>, 3> kinds = {{
        {ChangeKind::Changed, "changed"},
        {ChangeKind::Deleted, "deleted"},
        {ChangeKind::Added, "added"},
    }};
    std::string text;
    for (const auto& [kind, word] : kinds) {
        std::vector<std::string_view> names;
        for (const Change& change : changes) {
            if (change.kind == kind) {
                names.push_back(change.path);
            }
        }
        if (names.empty()) {
            continue;
        }
        std::string part;
        for (std::size_t i = 0; i < std::min(names.size(), kNamesListed); ++i) {
            part += (i == 0 ? "" : ", ") + std::string(names[i]);
        }
        if (names.size() > kNamesListed) {
            // Seven names give the first three and "and 4 more".
            part += " and " + std::to_string(names.size() - kNamesListed) + " more";
        }
        text += (text.empty() ? "" : "; ") + part + " " + std::string(word);
    }
    return text.empty() ? "nothing changed" : text;
}

}  // namespace orv::watch
