/*
 * Turns an agent's history into one C block: the arguments are checked, ops::agent_history is
 * asked for the commits, and each entry's texts go into the result's arena. The caller's pointer
 * is set last, after the entries are filled, and orv_log_free takes the block back.
 */
#include <optional>
#include <string_view>

#include <orv/capi/arguments.hpp>
#include <orv/capi/block.hpp>
#include <orv/capi/boundary.hpp>
#include <orv/capi/results.hpp>
#include <orv/ops/history.hpp>

// An agent's history: orv_log_get.

using namespace orv;

extern "C" {

orv_code orv_log_get(orv_home* home, const char* id, const char* path, size_t max_count,
                     orv_log** log, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        if (!agent_id) {
            return std::unexpected(agent_id.error());
        }
        if (log == nullptr) {
            return capi::missing("place for the log");
        }
        if (auto known = capi::require_known_agent(*agent_id); !known) {
            return known;
        }
        // Only NULL means no filter; an empty string is still passed on as a path. The view
        // borrows the caller's text, which must stay unchanged until the call returns.
        const std::optional<std::string_view> only =
            path == nullptr ? std::nullopt : std::optional<std::string_view>(path);
        auto history = ops::agent_history(*agent_id, only, max_count);
        if (!history) {
            return capi::fail(history.error());
        }
        capi::Result<orv_log> made;
        capi::Arena& arena = made.arena();
        orv_log_entry* entries = arena.array<orv_log_entry>(history->size());
        for (std::size_t i = 0; i < history->size(); ++i) {
            const ops::HistoryEntry& entry = (*history)[i];
            entries[i].commit = arena.text(entry.commit);
            entries[i].short_commit = arena.text(entry.short_commit);
            entries[i].time = arena.text(entry.time);
            entries[i].subject = arena.text(entry.subject);
            entries[i].project = arena.text(entry.project);
        }
        made->entries = entries;
        // With no commits found the count is 0, and the call still succeeds.
        made->count = history->size();
        *log = made.release();
        return {};
    });
}

void orv_log_free(orv_log* log) {
    capi::delete_block(log);
}

}  // extern "C"
