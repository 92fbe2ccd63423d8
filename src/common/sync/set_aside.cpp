#include <orv/sync/set_aside.hpp>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include <orv/base/json_text.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/run_stop.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/sync.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxRecordBytes = 1 << 20;
// As long as the settings' own saves wait: the record is one small file.
constexpr std::chrono::milliseconds kRecordLockPatience{10000};

std::optional<fs::path> record_path(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;
    }
    return *admin / owlery::kSetAsideName;
}

std::optional<std::string> text_of(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

std::string set_aside_json(const SetAside& record) {
    const Json json = {
        {"schema", 1},
        {"since", record.since},
        {"refusals", record.refusals},
        {"last_refusal_ts", record.last_refusal_ts},
        {"reason", record.reason},
        {"next_retry_after_ts", record.next_retry_after_ts},
    };
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<SetAside> set_aside_from_json(std::string_view text) {
    const std::optional<Json> parsed = base::parse_json_strictly(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto since = text_of(*parsed, "since");
    const auto last = text_of(*parsed, "last_refusal_ts");
    const auto reason = text_of(*parsed, "reason");
    const auto retry = text_of(*parsed, "next_retry_after_ts");
    const auto refusals = parsed->find("refusals");
    if (!since || !last || !reason || !retry || refusals == parsed->end() ||
        !refusals->is_number_unsigned() ||
        refusals->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return SetAside{*since, static_cast<std::uint32_t>(refusals->get<std::uint64_t>()), *last,
                    *reason, *retry};
}

std::optional<SetAside> set_aside_record(const fs::path& worktree) {
    const std::optional<fs::path> file = record_path(worktree);
    if (!file) {
        return std::nullopt;
    }
    const auto text = platform::read_regular_file(*file, kMaxRecordBytes);
    if (!text) {
        return std::nullopt;
    }
    return set_aside_from_json(*text);
}

bool holds_back(const SetAside& record) {
    return !retry_is_due(record.next_retry_after_ts);
}

void record_refused_branch(const fs::path& worktree, const git::GitError& error) {
    const std::optional<fs::path> file = record_path(worktree);
    if (!file || platform::runs_stopped_here()) {
        return;
    }
    auto lock = owlery::lock_settings(kRecordLockPatience);
    if (!lock) {
        return;
    }
    const std::string now = git::now_rfc3339();
    SetAside record = set_aside_record(worktree).value_or(SetAside{now, 0, now, "", now});
    if (record.refusals != std::numeric_limits<std::uint32_t>::max()) {
        ++record.refusals;
    }
    record.last_refusal_ts = now;
    record.reason = recorded_reason(error);
    record.next_retry_after_ts =
        add_seconds_rfc3339(now, spread_delay(retry_delay_secs(record.refusals - 1)));
    (void)owlery::write_file_atomic(*file, set_aside_json(record));
}

void clear_set_aside(const fs::path& worktree) {
    const std::optional<fs::path> file = record_path(worktree);
    if (!file || !platform::entry_exists(*file)) {
        return;
    }
    auto lock = owlery::lock_settings(kRecordLockPatience);
    if (!lock) {
        return;
    }
    std::error_code ignored;
    fs::remove(*file, ignored);
}

}  // namespace orv::sync
