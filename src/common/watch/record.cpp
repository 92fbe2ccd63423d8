/*
 * Keeps the record that says which process is the home's watch, and hands out the claim that lets
 * one watch run at a time. claim_watch takes the lock first and writes the record only while
 * holding it; the WatchClaim it returns removes the record when destroyed. running_watch goes by
 * the record alone, without touching the lock, and checks it against the live process. claim_watch
 * also uses it to name the holder when the lock is taken.
 */
#include <orv/watch/record.hpp>

#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include <orv/base/json_text.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>

namespace orv::watch {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxRecordBytes = 1 << 20;

}  // namespace

std::string record_json(const WatchRecord& record) {
    const Json json = {{"schema", 1},
                       {"pid", record.pid},
                       {"process", record.process},
                       {"since", record.since},
                       {"agents", record.agents}};
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // instead.
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<WatchRecord> record_from_json(std::string_view text) {
    const std::optional<Json> parsed = base::parse_json_strictly(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const Json& json = *parsed;
    const auto pid = json.find("pid");
    const auto process = json.find("process");
    const auto since = json.find("since");
    const auto agents = json.find("agents");
    // Each kind is checked before the get calls below, which throw on a mismatch. Other members,
    // schema among them, are not looked at.
    if (pid == json.end() || !pid->is_number_integer() || process == json.end() ||
        !process->is_string() || since == json.end() || !since->is_string() ||
        agents == json.end() || !agents->is_array()) {
        return std::nullopt;
    }
    WatchRecord record{
        pid->get<std::int64_t>(), process->get<std::string>(), since->get<std::string>(), {}};
    for (const Json& agent : *agents) {
        // One entry that is not a string rejects the whole record, rather than giving a shorter
        // list of agents.
        if (!agent.is_string()) {
            return std::nullopt;
        }
        record.agents.push_back(agent.get<std::string>());
    }
    return record;
}

std::optional<WatchRecord> running_watch() {
    const auto text =
        platform::read_regular_file(owlery::layout_location().watch_record(), kMaxRecordBytes);
    if (!text) {
        return std::nullopt;
    }
    std::optional<WatchRecord> record = record_from_json(*text);
    // Compares the whole identity, not just whether some process has that pid, since the system
    // can reuse a pid after a watch dies without removing its record.
    if (!record || platform::running_process_identity(record->pid) != record->process) {
        return std::nullopt;
    }
    return record;
}

WatchClaim::WatchClaim(platform::FileLock lock, std::string record_path)
    : lock_(std::move(lock)), record_path_(std::move(record_path)) {}

// The exchange leaves the other path empty for certain, which a plain string move does not
// promise. Otherwise the moved-from claim's destructor could delete the record of the live one.
WatchClaim::WatchClaim(WatchClaim&& other) noexcept
    : lock_(std::move(other.lock_)), record_path_(std::exchange(other.record_path_, {})) {}

// The body runs before lock_ is destroyed, so the record is removed while the lock is still held.
// Were the lock let go first, a new watch could write its record and lose it here.
WatchClaim::~WatchClaim() {
    if (record_path_.empty()) {
        return;
    }
    std::error_code ignored;
    fs::remove(platform::path_from_utf8(record_path_), ignored);
}

std::string ClaimRefused::message() const {
    if (!holder) {
        return "another watch runs on this home";
    }
    return "a watch runs on this home already (process " + std::to_string(holder->pid) +
           ", since " + holder->since + ")";
}

std::string message(const ClaimError& error) {
    if (const auto* refused = std::get_if<ClaimRefused>(&error)) {
        return refused->message();
    }
    return std::get<base::IoError>(error).message();
}

std::expected<WatchClaim, ClaimError> claim_watch(const std::vector<std::string>& agents) {
    const owlery::Layout layout = owlery::ensure_tracked_dir(owlery::home_layout());
    std::error_code ec;
    fs::create_directories(layout.locks(), ec);
    auto lock = platform::lock_file(layout.watch_lock(), 0ms);
    if (!lock) {
        // With a wait of 0 ms, timing out means the lock is held elsewhere. The holder may still
        // come back empty, for example when it has not written its record yet; message() then uses
        // its general wording.
        if (lock.error().code == std::errc::timed_out) {
            return std::unexpected(ClaimError(ClaimRefused{running_watch()}));
        }
        return std::unexpected(ClaimError(lock.error()));
    }
    const std::string process = platform::own_process_identity();
    // Relies on the identity text beginning with the pid in decimal: strtoll stops at the first
    // character that is not a digit, and gives 0 if there are no digits.
    const WatchRecord record{std::strtoll(process.c_str(), nullptr, 10), process,
                             git::now_rfc3339(), agents};
    if (auto written = owlery::write_file_atomic(layout.watch_record(), record_json(record));
        !written) {
        // No WatchClaim exists yet on this path, so nothing removes a record; the local lock goes
        // out of scope with the return.
        return std::unexpected(ClaimError(written.error()));
    }
    return WatchClaim(std::move(*lock), platform::path_to_utf8_lossy(layout.watch_record()));
}

}  // namespace orv::watch
