#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/io_error.hpp>

// The sync settings: member "sync" of <home>/settings.json.
namespace orv::owlery {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_text(SyncState state);
std::optional<SyncState> sync_state_from_text(std::string_view text);

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    bool operator==(const SyncSettings&) const = default;
};

std::filesystem::path sync_settings_path();

// Never fails: a missing, unreadable or damaged file (or "sync" member) loads as the default. A
// member of "sync" whose value has the wrong type (a retry time that is a number, a count that is
// negative or text) loads as absent (a count as 0), and the rest of the record as stored.
SyncSettings load_sync_settings();

// The stored record, or nothing when the file is missing or its "sync" member cannot be read.
// For callers that must not build on a default record standing in for a damaged file.
std::optional<SyncSettings> read_stored_sync_settings();

// The stored record with the names of the members read as absent for their wrong type, in the
// order they are written; the next save writes them right.
struct StoredSyncRecord {
    SyncSettings settings;
    std::vector<std::string> damaged;
};
std::optional<StoredSyncRecord> read_stored_sync_record();

// What stands at the settings' path, for a person's check of the home (`orv repair`): whether the
// sync can read its record there, and if not, why.
enum class SettingsFile {
    Missing,         // no file: the sync was never set up
    Readable,        // a record the sync reads (maybe with damaged members)
    Directory,       // a directory stands in its place
    NotAFile,        // a FIFO, a device, a socket
    Unreadable,      // a file this user cannot read (another user's, no read permission)
    TooLarge,        // larger than the reader takes
    NotAnObject,     // text that is no JSON object: cut short, overwritten, not JSON
    NoSyncRecord,    // a JSON object without a "sync" member
    SyncNotARecord,  // a "sync" member that is no record (a number, a text, null, too deep)
};
struct SettingsFileCheck {
    SettingsFile state = SettingsFile::Missing;
    std::string detail;                // the reader's error, for Unreadable
    std::vector<std::string> damaged;  // for Readable: its members read as absent
};
SettingsFileCheck inspect_sync_settings_file();

// Rewrites member "sync", keeping every other top-level member and its place. The file is
// replaced atomically (see platform::replace_file_durably), under the settings lock, so that
// saves from several processes never mix one's "sync" with another's view of the rest.
std::expected<void, base::IoError> save_sync_settings(const SyncSettings& settings);

// Loads the stored record, lets `change` alter it and saves it, all under the settings lock: N
// updates from any number of processes and threads show as N (and a record with a damaged member
// is written right even when the change leaves it as it was). Nothing is saved when no usable
// record is stored (a file that has become unreadable since would otherwise be replaced by a
// default record, losing the user's state and remote); that case, a failed save and a lock that
// could not be had in time are the error. A change that leaves the record as it was writes
// nothing.
std::expected<void, base::IoError> update_stored_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace orv::owlery
