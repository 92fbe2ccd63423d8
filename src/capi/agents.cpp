/*
 * Answers the C calls that add an agent and that report on one agent or on the whole home. Each
 * call runs under the handle's home, checks its arguments, asks the ops layer, and then puts the
 * answer in a Result whose arena holds the texts and arrays it points at. The out pointer is
 * written last and only on success, so after a failure the caller's pointer is as it was and a
 * half-filled result frees itself. Each kind of result goes back to its own free function.
 */
#include <utility>

#include <orv/capi/arguments.hpp>
#include <orv/capi/block.hpp>
#include <orv/capi/boundary.hpp>
#include <orv/capi/enums.hpp>
#include <orv/capi/results.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/redact.hpp>

// Agents and what the home holds: orv_agent_ensure, orv_agent_status_get, orv_home_status_get.

using namespace orv;

namespace {

// The sync's record as status shows it; nothing of it is read while there is no home, which a
// reader must not make.
void fill_sync_record(capi::Arena& arena, orv_home_status& view) {
    const std::optional<owlery::SyncSettings> stored = owlery::read_stored_sync_settings();
    // No value can mean that there is no settings file, which is normal, or that one is there but
    // gave nothing usable; only the second sets the flag. In both cases the default settings fill
    // the rest of the view.
    view.settings_unreadable =
        !stored && platform::exists_following_links(owlery::sync_settings_path()) ? 1 : 0;
    const owlery::SyncSettings settings = stored.value_or(owlery::SyncSettings{});
    view.sync_state = capi::c_enum(settings.state);
    // With no URL the member stays NULL, as the view starts zeroed.
    if (settings.remote_url) {
        view.remote_url = arena.text(sync::without_passwords(*settings.remote_url));
    }
    view.consecutive_failures = settings.consecutive_failures;
    view.last_failure_time = arena.text(settings.last_failure_ts);
    if (settings.last_failure_reason) {
        view.last_failure_reason =
            arena.text(sync::without_passwords(*settings.last_failure_reason));
    }
    view.next_retry_after = arena.text(settings.next_retry_after_ts);
}

}  // namespace

extern "C" {

orv_code orv_agent_ensure(orv_home* home, const char* id, orv_agent** agent, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        if (!agent_id) {
            return std::unexpected(agent_id.error());
        }
        // Checked before add_agent, so a call with nowhere to put its answer adds nothing.
        if (agent == nullptr) {
            return capi::missing("place for the agent");
        }
        auto added = ops::add_agent(*agent_id);
        if (!added) {
            return capi::fail(added.error());
        }
        capi::Result<orv_agent> result;
        // The id is still the caller's memory here; the copy lets the result outlive it.
        result->id = result.arena().text(std::string(*agent_id));
        result->worktree = result.arena().text(platform::path_to_utf8_lossy(added->worktree));
        result->created = added->created ? 1 : 0;
        *agent = result.release();
        return {};
    });
}

// Takes only what orv_agent_ensure handed out, since the pointer is read as the start of a Block.
// NULL does nothing.
void orv_agent_free(orv_agent* agent) {
    capi::delete_block(agent);
}

orv_code orv_agent_status_get(orv_home* home, const char* id, orv_agent_status** status,
                              orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        if (!agent_id) {
            return std::unexpected(agent_id.error());
        }
        if (status == nullptr) {
            return capi::missing("place for the status");
        }
        if (auto known = capi::require_known_agent(*agent_id); !known) {
            return known;
        }
        auto found = ops::agent_status(*agent_id);
        if (!found) {
            return capi::fail(found.error());
        }
        capi::Result<orv_agent_status> result;
        capi::fill_agent_status(result.arena(), *result, *found);
        *status = result.release();
        return {};
    });
}

void orv_agent_status_free(orv_agent_status* status) {
    capi::delete_block(status);
}

// A home that does not exist is an answer, not a failure: the call gives ORV_OK with home_exists
// 0, no agents and no sync record.
orv_code orv_home_status_get(orv_home* home, int worktrees, orv_home_status** status,
                             orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        if (status == nullptr) {
            return capi::missing("place for the status");
        }
        capi::Result<orv_home_status> result;
        result->home = result.arena().text(platform::path_to_utf8_lossy(owlery::home_location()));
        result->home_exists = platform::exists_following_links(owlery::home_location()) ? 1 : 0;
        if (result->home_exists != 0) {
            fill_sync_record(result.arena(), *result);
            auto all = ops::all_agent_status(worktrees != 0 ? ops::StatusDepth::Worktree
                                                            : ops::StatusDepth::Refs);
            if (!all) {
                return capi::fail(all.error());
            }
            // With no agents this is NULL, the loop does not run and agent_count is 0. Otherwise
            // the nested texts share the result's arena, so one free releases the whole list.
            orv_agent_status* agents = result.arena().array<orv_agent_status>(all->size());
            for (std::size_t i = 0; i < all->size(); ++i) {
                capi::fill_agent_status(result.arena(), agents[i], (*all)[i]);
            }
            result->agents = agents;
            result->agent_count = all->size();
        }
        *status = result.release();
        return {};
    });
}

void orv_home_status_free(orv_home_status* status) {
    capi::delete_block(status);
}

}  // extern "C"
