#include <orv/owlery/settings.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include <orv/base/json_text.hpp>
#include <orv/base/utf8.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>

namespace orv::owlery {

namespace {

// Ordered, so that the members a user or another tool put into the file keep their places.
using Json = nlohmann::ordered_json;

constexpr std::array<SyncState, 5> kStates = {SyncState::Unset, SyncState::Enabled,
                                              SyncState::Declined, SyncState::RemindLater,
                                              SyncState::Failing};

bool read_state(const Json& value, SyncSettings& into) {
    if (!value.is_string()) {
        return false;
    }
    auto state = sync_state_from_text(value.get_ref<const std::string&>());
    if (!state) {
        return false;
    }
    into.state = *state;
    return true;
}

Json write_state(const SyncSettings& from) {
    return Json(std::string(sync_state_text(from.state)));
}

template <std::optional<std::string> SyncSettings::*member>
bool read_text(const Json& value, SyncSettings& into) {
    if (value.is_null()) {
        (into.*member).reset();
        return true;
    }
    if (!value.is_string()) {
        return false;
    }
    into.*member = value.get<std::string>();
    return true;
}

template <std::optional<std::string> SyncSettings::*member>
Json write_text(const SyncSettings& from) {
    const auto& text = from.*member;
    return text ? Json(*text) : Json(nullptr);
}

// Only integers in range: a fraction (even 1.0), a sign or an overflow means the file was not
// written by us, and guessing a count from it would skew the back-off. The parser reads every
// integer without a sign as unsigned; the one signed integer in range is "-0".
template <std::uint32_t SyncSettings::*member>
bool read_counter(const Json& value, SyncSettings& into) {
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (!value.is_number_integer() || value.get<std::int64_t>() != 0) {
        return false;
    }
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    into.*member = static_cast<std::uint32_t>(number);
    return true;
}

template <std::uint32_t SyncSettings::*member>
Json write_counter(const SyncSettings& from) {
    return Json(from.*member);
}

struct Field {
    std::string_view name;
    bool (*read)(const Json& value, SyncSettings& into);
    Json (*write)(const SyncSettings& from);
};

template <std::optional<std::string> SyncSettings::*member>
constexpr Field text_field(std::string_view name) {
    return {name, read_text<member>, write_text<member>};
}

template <std::uint32_t SyncSettings::*member>
constexpr Field counter_field(std::string_view name) {
    return {name, read_counter<member>, write_counter<member>};
}

// The members in the order they are written, which is also the order of the array form.
constexpr std::array<Field, 10> kFields = {{
    {"state", read_state, write_state},
    text_field<&SyncSettings::remote_url>("remote_url"),
    text_field<&SyncSettings::last_prompted_ts>("last_prompted_ts"),
    text_field<&SyncSettings::remind_after_ts>("remind_after_ts"),
    text_field<&SyncSettings::acked_ts>("acked_ts"),
    counter_field<&SyncSettings::consecutive_failures>("consecutive_failures"),
    counter_field<&SyncSettings::recovered_aborts>("recovered_aborts"),
    text_field<&SyncSettings::last_failure_ts>("last_failure_ts"),
    text_field<&SyncSettings::last_failure_reason>("last_failure_reason"),
    text_field<&SyncSettings::next_retry_after_ts>("next_retry_after_ts"),
}};

std::optional<SyncSettings> settings_from_object(const Json& object) {
    SyncSettings settings;
    for (const Field& field : kFields) {
        auto found = object.find(field.name);
        if (found != object.end() && !field.read(*found, settings)) {
            return std::nullopt;
        }
    }
    return settings;
}

// The positional form: nothing here writes it, but a file holding it is still read.
std::optional<SyncSettings> settings_from_array(const Json& array) {
    if (array.size() > kFields.size()) {
        return std::nullopt;
    }
    SyncSettings settings;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!kFields[i].read(array[i], settings)) {
            return std::nullopt;
        }
    }
    return settings;
}

// One bad member discards the whole record: a half-trusted record could keep "enabled" next to a
// remote or counter that no longer means what the user chose.
std::optional<SyncSettings> settings_from_json(const Json& value) {
    if (value.is_object()) {
        return settings_from_object(value);
    }
    if (value.is_array()) {
        return settings_from_array(value);
    }
    return std::nullopt;
}

Json settings_to_json(const SyncSettings& settings) {
    Json object = Json::object();
    for (const Field& field : kFields) {
        object[std::string(field.name)] = field.write(settings);
    }
    return object;
}

// Far above any settings file a person or a program keeps, and still small enough to hold in
// memory a few times over. A larger file is never replaced: it loads as the default record, and a
// save fails and leaves it as it is.
constexpr std::size_t kMaxSettingsBytes = std::size_t{256} << 20;

// A byte-order mark, as some editors write one, is not damage.
std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

// The file's top-level members as written, or nothing when the text is not UTF-8, not JSON (in
// full, to its last byte), or not an object. The members are kept whatever their depth: only the
// "sync" member is parsed, within the reader's bounds.
std::optional<std::vector<base::MemberAsWritten>> stored_members(std::string_view text) {
    return base::object_members_as_written(without_byte_order_mark(text));
}

std::string path_text(const fs::path& path) {
    return platform::path_to_utf8_lossy(path);
}

// The file's text, or nothing when the file is missing or something other than a regular file
// stands in its place (a FIFO, a device: there is no text to keep); an error when it exists but
// cannot be read, or is too large to be read whole.
std::expected<std::optional<std::string>, base::IoError> stored_text(const fs::path& path) {
    auto text = platform::read_regular_file(path, kMaxSettingsBytes);
    if (text) {
        return std::optional<std::string>(std::move(*text));
    }
    const std::error_code code = text.error().code;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::invalid_argument) {
        return std::optional<std::string>();
    }
    if (code == std::errc::file_too_large) {
        return std::unexpected(base::IoError{
            code, path_text(path) + " is larger than " + std::to_string(kMaxSettingsBytes >> 20) +
                      " MiB; it is left as it is, with every member it holds"});
    }
    return std::unexpected(text.error());
}

// What a save builds on: every member of the file as written. A file that exists but cannot be
// read fails the save: writing only "sync" would silently drop every other member the user keeps
// in the file. Text that is not a JSON object has no members to keep.
std::expected<std::vector<base::MemberAsWritten>, base::IoError> members_to_keep(
    const fs::path& path) {
    auto text = stored_text(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return std::vector<base::MemberAsWritten>{};
    }
    return stored_members(**text).value_or(std::vector<base::MemberAsWritten>{});
}

// A settings.json that its owner made read-only is theirs to keep as it is: the save fails, as
// writing into the file would, instead of renaming a new file over it (a rename needs only the
// directory to be writable). The owner's write bit decides, not access(2): a process running as
// root may write any file, and would then replace every read-only file the user meant to keep.
std::expected<void, base::IoError> refuse_read_only(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status) ||
        (status.permissions() & fs::perms::owner_write) != fs::perms::none) {
        return {};
    }
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    return std::unexpected(base::IoError{
        denied, path_text(path) + ": " + denied.message() + " (the file is read-only)"});
}

std::expected<std::string, base::IoError> compact_text(const Json& value) {
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return std::unexpected(base::io_error_other(error.what()));
    }
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
    switch (state) {
        case SyncState::Unset:
            return "unset";
        case SyncState::Enabled:
            return "enabled";
        case SyncState::Declined:
            return "declined";
        case SyncState::RemindLater:
            return "remind-later";
        case SyncState::Failing:
            return "failing";
    }
    return "unset";  // not reached: every state is named above
}

std::optional<SyncState> sync_state_from_text(std::string_view text) {
    for (SyncState state : kStates) {
        if (sync_state_text(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

std::filesystem::path sync_settings_path() {
    return home_layout().settings();
}

SyncSettings load_sync_settings() {
    return read_stored_sync_settings().value_or(SyncSettings{});
}

std::optional<SyncSettings> read_stored_sync_settings() {
    auto text = stored_text(sync_settings_path());
    if (!text || !*text) {
        return std::nullopt;
    }
    const auto members = stored_members(**text);
    if (!members) {
        return std::nullopt;
    }
    const auto sync = std::find_if(members->begin(), members->end(),
                                   [](const base::MemberAsWritten& m) { return m.name == "sync"; });
    if (sync == members->end()) {
        return std::nullopt;
    }
    const auto value = base::parse_json_strictly(sync->value);
    if (!value) {
        return std::nullopt;
    }
    return settings_from_json(*value);
}

namespace {

// Saves are short (one read, one write): anyone holding the lock longer is stuck.
constexpr std::chrono::milliseconds kSettingsLockPatience{10000};

// The save itself; the caller holds the settings lock.
std::expected<void, base::IoError> save_locked(const fs::path& path, const SyncSettings& settings) {
    auto members = members_to_keep(path);
    if (!members) {
        return std::unexpected(members.error());
    }
    auto sync = compact_text(settings_to_json(settings));
    if (!sync) {
        return std::unexpected(sync.error());
    }
    // An existing "sync" is replaced where it stands; a new one goes at the end.
    auto existing = std::find_if(members->begin(), members->end(),
                                 [](const base::MemberAsWritten& m) { return m.name == "sync"; });
    if (existing != members->end()) {
        existing->value = std::move(*sync);
    } else {
        members->push_back({"sync", std::move(*sync)});
    }
    // The home normally exists already; if this fails, the write below reports why.
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    if (auto writable = refuse_read_only(path); !writable) {
        return writable;
    }
    // Owner only: the remote's URL may carry a password.
    return platform::replace_file_durably(path, base::pretty_object(*members),
                                          platform::FileAccess::OwnerOnly);
}

}  // namespace

std::expected<void, base::IoError> save_sync_settings(const SyncSettings& settings) {
    const fs::path path = sync_settings_path();
    auto lock = lock_settings(kSettingsLockPatience);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return save_locked(path, settings);
}

std::expected<void, base::IoError> update_stored_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    const fs::path path = sync_settings_path();
    auto lock = lock_settings(kSettingsLockPatience);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    std::optional<SyncSettings> settings = read_stored_sync_settings();
    if (!settings) {
        return std::unexpected(base::io_error_other("no usable sync settings are stored"));
    }
    const SyncSettings stored = *settings;
    change(*settings);
    // Nothing changed (a success recorded on a clean record, say): the file is left as it is,
    // which spares every sync a durable write.
    if (*settings == stored) {
        return {};
    }
    return save_locked(path, *settings);
}

}  // namespace orv::owlery
