/*
 * Turns git's NUL-separated listings into structs, and turns path lists and index changes back
 * into the NUL-ended text git reads on its standard input. Each function is pure: it works on the
 * text it is given, runs no git and reports no error. A record that lacks the expected shape is
 * skipped, so a listing that makes no sense yields fewer results and not a failure.
 */
#include <orv/sync/git_lists.hpp>

#include <map>

#include <orv/base/utf8.hpp>

namespace orv::sync::detail {

namespace {

using base::split;

// A side of a raw record: mode "000000" (and a null id) where that side lacks the path.
std::optional<TreeEntry> side(std::string_view mode, std::string_view id) {
    // An empty mode holds no other character than '0' either, so it also counts as a side that
    // lacks the path.
    if (mode.find_first_not_of('0') == std::string_view::npos) {
        return std::nullopt;
    }
    return TreeEntry{std::string(mode), std::string(id)};
}

}  // namespace

bool is_null_id(std::string_view id) {
    // The empty id is not null: without the first test an empty string would pass as all zeros.
    return !id.empty() && id.find_first_not_of('0') == std::string_view::npos;
}

// ":<mode> <mode> <id> <id> <status>" then the path, each ended by a NUL.
std::vector<ChangedPath> raw_changes(std::string_view listed) {
    std::vector<ChangedPath> changes;
    const std::vector<std::string_view> fields = split(listed, '\0');
    // Header and path come as a pair, so the step is two fields even when a header is skipped, and
    // a last header with no path after it is never read.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (!fields[i].starts_with(':')) {
            continue;
        }
        const std::vector<std::string_view> words = split(fields[i].substr(1), ' ');
        if (words.size() < 5) {
            continue;
        }
        // Both modes come before both ids, so a side is words 0 and 2 or words 1 and 3. A
        // deletion, ":100644 000000 <id> <zeros> D", gives a before and no after.
        changes.push_back(
            {std::string(fields[i + 1]), side(words[0], words[2]), side(words[1], words[3])});
    }
    return changes;
}

std::vector<UnmergedPath> unmerged_paths(std::string_view listed) {
    std::map<std::string, UnmergedPath> by_path;
    for (std::string_view record : split(listed, '\0')) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> words = split(record.substr(0, tab), ' ');
        if (words.size() != 3) {
            continue;
        }
        const std::string path(record.substr(tab + 1));
        // The first record of a path makes its entry and later ones add their stage to it. Records
        // at stages 1 and 3 for one path give base and theirs without ours. The map also makes the
        // result sorted by path.
        UnmergedPath& entry = by_path[path];
        entry.path = path;
        entry.base = entry.base || words[2] == "1";
        entry.ours = entry.ours || words[2] == "2";
        entry.theirs = entry.theirs || words[2] == "3";
    }
    std::vector<UnmergedPath> paths;
    for (auto& [path, entry] : by_path) {
        paths.push_back(std::move(entry));
    }
    return paths;
}

std::vector<ListedEntry> tree_entries(std::string_view listed) {
    std::vector<ListedEntry> entries;
    for (std::string_view record : split(listed, '\0')) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> words = split(record.substr(0, tab), ' ');
        if (words.size() != 3) {
            continue;
        }
        // The middle word, the object's type, is dropped.
        entries.push_back(
            {std::string(record.substr(tab + 1)), {std::string(words[0]), std::string(words[2])}});
    }
    return entries;
}

std::string nul_joined(const std::vector<std::string>& paths) {
    std::string joined;
    for (const std::string& path : paths) {
        joined += path;
        // The NUL ends each path, the last one included, and an empty list gives an empty string.
        joined += '\0';
    }
    return joined;
}

std::string index_info(const std::vector<IndexChange>& changes) {
    // Mode 0 is how --index-info is told to take a path out of the index.
    static const std::string kRemove = "0 " + std::string(40, '0') + "\t";
    std::string lines;
    for (const IndexChange& change : changes) {
        lines += change.entry ? change.entry->mode + " " + change.entry->id + "\t" : kRemove;
        lines += change.path;
        lines += '\0';
    }
    return lines;
}

}  // namespace orv::sync::detail
