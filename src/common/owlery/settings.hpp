#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Never fails: a missing, unreadable or damaged file (or "sync" member) loads as the default.
SyncSettings load_sync_settings();

// The stored record, or nothing when the file is missing or its "sync" member cannot be read.
// For callers that must not build on a default record standing in for a damaged file.
std::optional<SyncSettings> read_stored_sync_settings();

// Rewrites member "sync", keeping every other top-level member and its place. The file is
// replaced atomically (see platform::replace_file_durably), under the settings lock, so that
// saves from several processes never mix one's "sync" with another's view of the rest.
std::expected<void, base::IoError> save_sync_settings(const SyncSettings& settings);

// Loads the stored record, lets `change` alter it and saves it, all under the settings lock: N
// updates from any number of processes and threads show as N. Nothing is saved when no usable
// record is stored (a file that has become unreadable since would otherwise be replaced by a
// default record, losing the user's state and remote); that case, a failed save and a lock that
// could not be had in time are the error. A change that leaves the record as it was writes
// nothing.
std::expected<void, base::IoError> update_stored_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace orv::owlery
