// The settings store on arbitrary bytes in settings.json:
// - loading never crashes;
// - a save writes a file that loads back as exactly the saved record;
// - every member besides "sync" of an object the store can read keeps its name, its place, its
//   numbers and literals as written and its strings' decoded text; of anything else only "sync"
//   is left;
// - saving the same record again changes no byte;
// - an update changes a record loaded from the input, keeping the other members as a save does,
//   and with no usable record stored it fails and leaves the file's bytes as they were.
// The home is a private directory made at start-up (in /dev/shm when there is one: every input is
// saved several times, each save flushed to disk).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <orv/base/json_text.hpp>
#include <orv/owlery/settings.hpp>
#include "support/check.hpp"
#include "support/json_tokens.hpp"

namespace {

namespace fs = std::filesystem;
using orv::base::MemberAsWritten;
using orv::fuzz::layout_free_tokens;
using orv::fuzz::require;
using orv::owlery::SyncSettings;
using orv::owlery::SyncState;

fs::path home;

void remove_home() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

// Every member set, counters at their limits, text that needs escaping and text that is not ASCII.
SyncSettings fixed_record() {
    SyncSettings settings;
    settings.state = SyncState::Failing;
    settings.remote_url = "ssh://h\u00e9te/\"r\\e\"\t/\x01p\u2028.git";
    settings.last_prompted_ts = "2026-12-14T11:22:19Z";
    settings.remind_after_ts = "";
    settings.acked_ts = "not a time";
    settings.consecutive_failures = 4294967295u;
    settings.recovered_aborts = 0;
    settings.last_failure_ts = "2026-12-14T11:22:19+01:00";
    settings.last_failure_reason = "nonzero: fatal: '/x' does not appear to be a git repository";
    settings.next_retry_after_ts = std::nullopt;
    return settings;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "the input is written as settings.json");
}

// The members a save must keep: those of the input (a byte-order mark aside) with "sync" replaced
// where it stands or added at the end; only "sync" when the input is no object the store reads.
std::vector<std::string> names_after_save(
    const std::optional<std::vector<MemberAsWritten>>& input) {
    std::vector<std::string> names;
    bool has_sync = false;
    for (const MemberAsWritten& member : input.value_or(std::vector<MemberAsWritten>{})) {
        names.push_back(member.name);
        has_sync = has_sync || member.name == "sync";
    }
    if (!has_sync) {
        names.push_back("sync");
    }
    return names;
}

// The file a save or an update left: it loads as `record`, and holds the input's members as the
// input had them, with "sync" in its place.
void check_saved(const SyncSettings& record,
                 const std::optional<std::vector<MemberAsWritten>>& input) {
    require(orv::owlery::read_stored_sync_settings() == record,
            "the saved file loads as the saved record");
    const auto written =
        orv::base::object_members_as_written(file_text(orv::owlery::sync_settings_path()));
    require(written.has_value(), "the saved file is an object the store reads");
    const std::vector<std::string> names = names_after_save(input);
    require(written->size() == names.size(), "the saved file has the kept members and sync");
    for (std::size_t i = 0; i < names.size(); ++i) {
        require((*written)[i].name == names[i], "every member keeps its place");
        if (names[i] != "sync") {
            require(
                layout_free_tokens((*input)[i].value) == layout_free_tokens((*written)[i].value),
                "every other member keeps its value");
        }
    }
}

void check_save(const SyncSettings& record,
                const std::optional<std::vector<MemberAsWritten>>& input) {
    require(orv::owlery::save_sync_settings(record).has_value(), "the save succeeds");
    check_saved(record, input);
    const std::string saved = file_text(orv::owlery::sync_settings_path());
    require(orv::owlery::save_sync_settings(record).has_value(), "a second save succeeds");
    require(file_text(orv::owlery::sync_settings_path()) == saved,
            "saving the same record again changes no byte");
}

// An update changes a stored record in place; with none stored it fails and writes nothing.
void check_update(std::string_view text, const std::optional<SyncSettings>& stored,
                  const std::optional<std::vector<MemberAsWritten>>& input) {
    const auto change = [](SyncSettings& settings) {
        settings.state = SyncState::Enabled;
        settings.acked_ts = "2026-12-14T11:22:19Z";
    };
    const auto updated = orv::owlery::update_stored_sync_settings(change);
    if (!stored) {
        require(!updated.has_value(), "nothing is updated without a stored record");
        require(file_text(orv::owlery::sync_settings_path()) == text,
                "a refused update leaves the file as it was");
        return;
    }
    require(updated.has_value(), "a stored record updates");
    SyncSettings expected = *stored;
    change(expected);
    check_saved(expected, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "orv-fuzz-settings-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "a private home is made");
    home = pattern;
    std::atexit(remove_home);
    require(::setenv("ORV_HOME", home.c_str(), 1) == 0, "ORV_HOME names the private home");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path path = orv::owlery::sync_settings_path();
    write_text(path, text);

    const SyncSettings loaded = orv::owlery::load_sync_settings();
    const auto stored = orv::owlery::read_stored_sync_settings();
    require(loaded == stored.value_or(SyncSettings{}), "load gives the stored record or default");

    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const auto input = orv::base::object_members_as_written(
        text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);

    check_save(fixed_record(), input);
    write_text(path, text);
    check_update(text, stored, input);
    return 0;
}
