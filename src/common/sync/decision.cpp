/*
 * Turns a replay decision into JSON text and back, and stores that text as one file in the
 * administrative directory git keeps for a worktree. Writing goes from the decision through
 * decision_json to an atomic file write; reading takes the same path backwards and gives nothing
 * as soon as one stage fails. The branch-move journal embeds the same JSON, so a change of its
 * form reaches that journal as well as the stored record.
 */
#include <orv/sync/decision.hpp>

#include <nlohmann/json.hpp>

#include <orv/base/json_text.hpp>
#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>

namespace orv::sync {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// 4 << 20 is 4194304 bytes (4 MiB), the limit handed to the read of the record.
constexpr std::size_t kMaxRecordBytes = 4 << 20;

// An empty array gives an empty list, which is not the same as nothing; one item that is not a
// string rejects the whole array.
std::optional<std::vector<std::string>> strings_of(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const Json& item : value) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// A missing field, a null and a value of another type all come back as nothing.
std::optional<std::string> text_of(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<fs::path> record_path(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return std::nullopt;
    }
    return *admin / owlery::kLastReplayName;
}

}  // namespace

std::string decision_json(const ReplayDecision& decision) {
    const Json record = {
        {"schema", 1},
        {"time", decision.time},
        {"remote_commit", decision.remote_commit},
        {"head", decision.head},
        {"brought_in_count", decision.brought_in_count},
        {"brought_in", decision.brought_in},
        {"agent_won", decision.agent_won},
        {"kept_uncommitted", decision.kept_uncommitted},
        {"unsettled", decision.unsettled},
    };
    // With the replace handler, bytes that are not valid UTF-8 (a path may hold such) become
    // U+FFFD; the default handler would throw. Such a path therefore reads back changed.
    return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<ReplayDecision> decision_from_json(std::string_view text) {
    const std::optional<Json> parsed = base::parse_json_strictly(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const Json& record = *parsed;
    ReplayDecision decision;
    const auto time = text_of(record, "time");
    const auto remote = text_of(record, "remote_commit");
    const auto head = text_of(record, "head");
    const auto count = record.find("brought_in_count");
    // The parser stores 3 as unsigned, but -1 as signed and 3.0 as a float, so the last two reject
    // the record before the conversion to size_t.
    if (!time || !remote || !head || count == record.end() || !count->is_number_unsigned()) {
        return std::nullopt;
    }
    decision.time = *time;
    decision.remote_commit = *remote;
    decision.head = *head;
    decision.brought_in_count = count->get<std::size_t>();
    // The pointers lead into the local decision, so a list that fails halfway discards what was
    // already filled in.
    for (auto [name, list] : {std::pair{"brought_in", &decision.brought_in},
                              std::pair{"agent_won", &decision.agent_won},
                              std::pair{"kept_uncommitted", &decision.kept_uncommitted},
                              std::pair{"unsettled", &decision.unsettled}}) {
        const auto found = record.find(name);
        if (found == record.end()) {
            return std::nullopt;
        }
        auto texts = strings_of(*found);
        if (!texts) {
            return std::nullopt;
        }
        *list = std::move(*texts);
    }
    return decision;
}

std::optional<ReplayDecision> last_replay(const fs::path& worktree) {
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    return admin ? last_replay_in(*admin) : std::nullopt;
}

std::optional<ReplayDecision> last_replay_in(const fs::path& admin) {
    const auto text = platform::read_regular_file(admin / owlery::kLastReplayName, kMaxRecordBytes);
    if (!text) {
        return std::nullopt;
    }
    return decision_from_json(*text);
}

std::expected<void, base::IoError> keep_last_replay(const fs::path& worktree,
                                                    const ReplayDecision& decision) {
    const std::optional<fs::path> file = record_path(worktree);
    if (!file) {
        return std::unexpected(base::io_error_other("no administrative directory for " +
                                                    platform::path_to_utf8_lossy(worktree)));
    }
    return owlery::write_file_atomic(*file, decision_json(decision));
}

}  // namespace orv::sync
