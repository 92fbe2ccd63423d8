/*
 * Turns sync settings, file lists and resolved commits into JSON values, and enumerators into the
 * words used in them. An optional that is not set becomes a null member instead of a missing one,
 * so objects of one kind have the same keys whatever the data. The ordered_json type keeps those
 * keys in the order they are written here.
 */
#include <orv/cli/json_forms.hpp>

#include <orv/cli/words.hpp>

namespace orv::cli {
namespace {

using nlohmann::ordered_json;

ordered_json optional_text(const std::optional<std::string>& text) {
    // Both arms are spelt as ordered_json because the conditional operator needs one common type
    // for a string and nullptr.
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

std::string_view change_json_word(ops::FileChange change) {
    switch (change) {
        case ops::FileChange::Modified:
            return "modified";
        case ops::FileChange::Added:
            return "added";
        case ops::FileChange::Deleted:
            return "deleted";
        case ops::FileChange::Renamed:
            return "renamed";
        case ops::FileChange::TypeChanged:
            return "type-changed";
        case ops::FileChange::Unmerged:
            return "unmerged";
        case ops::FileChange::Untracked:
            return "untracked";
        case ops::FileChange::Ignored:
            return "ignored";
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // word; only a value that no case names gets here.
    return "modified";
}

}  // namespace

ordered_json sync_record_json(const owlery::SyncSettings& sync, std::string summary,
                              bool settings_unreadable) {
    // The remote URL and the failure reason go through url_for_display and without_secrets instead
    // of being copied as stored. The summary and settings_unreadable come from the caller, not
    // from sync.
    return {
        {"state", owlery::sync_state_text(sync.state)},
        {"remote_url",
         sync.remote_url ? ordered_json(url_for_display(*sync.remote_url)) : ordered_json(nullptr)},
        {"consecutive_failures", sync.consecutive_failures},
        {"last_failure_ts", optional_text(sync.last_failure_ts)},
        {"last_failure_reason", sync.last_failure_reason
                                    ? ordered_json(without_secrets(*sync.last_failure_reason))
                                    : ordered_json(nullptr)},
        {"next_retry_after_ts", optional_text(sync.next_retry_after_ts)},
        {"recovered_aborts", sync.recovered_aborts},
        {"summary", std::move(summary)},
        {"settings_unreadable", settings_unreadable},
    };
}

std::string_view outcome_word(ops::SyncAfterCommit outcome) {
    switch (outcome) {
        case ops::SyncAfterCommit::Off:
            return "off";
        case ops::SyncAfterCommit::Stopped:
            return "stopped";
        case ops::SyncAfterCommit::Pushed:
            return "pushed";
        case ops::SyncAfterCommit::Failed:
            return "failed";
        case ops::SyncAfterCommit::BackingOff:
            return "backing-off";
        case ops::SyncAfterCommit::Queued:
            return "queued";
        case ops::SyncAfterCommit::SetAside:
            return "set-aside";
    }
    return "";
}

ordered_json files_json(const std::vector<ops::FileStat>& files) {
    // Starting from array() makes an empty list come out as [], where a default-constructed value
    // would come out as null.
    ordered_json json = ordered_json::array();
    for (const ops::FileStat& file : files) {
        // A braced list of pairs that each begin with a string is read as an object, so each file
        // adds one object to the array. Counts of 3 and 0 stay numbers, while a count that is not
        // set gives null, which a reader can tell from 0.
        json.push_back(
            {{"path", file.path},
             {"added", file.added ? ordered_json(*file.added) : ordered_json(nullptr)},
             {"removed", file.removed ? ordered_json(*file.removed) : ordered_json(nullptr)}});
    }
    return json;
}

ordered_json worktree_files_json(const std::vector<ops::WorktreeFile>& files) {
    ordered_json json = ordered_json::array();
    for (const ops::WorktreeFile& file : files) {
        json.push_back({{"path", file.path}, {"change", change_json_word(file.change)}});
    }
    return json;
}

std::string_view entry_kind_word(ops::EntryKind kind) {
    switch (kind) {
        case ops::EntryKind::File:
            return "file";
        case ops::EntryKind::Executable:
            return "executable";
        case ops::EntryKind::Link:
            return "link";
        case ops::EntryKind::Directory:
            return "directory";
        case ops::EntryKind::Submodule:
            return "submodule";
    }
    // Reached only by a value that no case names, as in change_json_word.
    return "file";
}

ordered_json commit_ref_json(const ops::ResolvedCommit& commit) {
    return {{"commit", commit.commit}, {"short_commit", commit.short_commit}};
}

}  // namespace orv::cli
