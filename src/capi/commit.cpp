/*
 * Carries out the C calls that commit, restore and sync. The two commit calls share one body and
 * differ only in the function that makes the commit: one syncs before returning, the other leaves
 * that to a BackgroundSync kept in the handle. Calls on an agent check their arguments and that
 * the agent is known before they change anything. A sync that went wrong after a commit, or when
 * run by hand, is reported inside the result, so ORV_OK alone does not mean that anything was
 * pushed.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <orv/capi/arguments.hpp>
#include <orv/capi/block.hpp>
#include <orv/capi/boundary.hpp>
#include <orv/capi/enums.hpp>
#include <orv/capi/results.hpp>
#include <orv/ops/commit.hpp>
#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/background.hpp>
#include <orv/sync/set_aside.hpp>

// An agent's commits and its sync: orv_commit, orv_restore, orv_sync_now, orv_sync_enable,
// orv_sync_disable.

using namespace orv;

namespace {

// Three of the reasons mean that what was asked for is not there and share ORV_ERR_NOT_FOUND.
// Uncommitted changes get ORV_ERR_REFUSED, so a caller can tell from the code alone when force
// would matter. Path a.txt and commit 1f2e, for example, give "a.txt did not exist at 1f2e".
capi::Failure refusal(const ops::RestoreRefused& refused) {
    switch (refused.why) {
        case ops::RestoreRefused::Why::UnknownCommit:
            return {ORV_ERR_NOT_FOUND, "no commit " + refused.commit};
        case ops::RestoreRefused::Why::NotInHistory:
            return {ORV_ERR_NOT_FOUND, refused.commit + " is not in the agent's history"};
        case ops::RestoreRefused::Why::NotAtCommit:
            return {ORV_ERR_NOT_FOUND, refused.path + " did not exist at " + refused.commit};
        case ops::RestoreRefused::Why::UncommittedChanges:
            return {ORV_ERR_REFUSED, refused.path +
                                         " has changes nobody committed; commit them first, or "
                                         "restore with force to overwrite them"};
    }
    // Reached only by a value outside the enum's listed cases. The switch has no default, which
    // lets the compiler warn when a new reason is not handled.
    return {ORV_ERR_INTERNAL, "a restore refused for no known reason"};
}

// What a sync run by hand came to, in the words of a commit's sync.
orv_sync_outcome outcome_of(const ops::SyncNowOutcome& synced) {
    // An error decides first, whatever run says; set_aside then separates the agent whose sync is
    // set aside from a plain failure.
    if (synced.error) {
        return synced.set_aside ? ORV_SYNC_SET_ASIDE : ORV_SYNC_FAILED;
    }
    if (synced.run == sync::SyncRun::Pushed) {
        return ORV_SYNC_PUSHED;
    }
    // Without an error or a push, the stored state tells why nothing went out: Failing means that
    // syncing has stopped, and every other state counts as off.
    return owlery::load_sync_settings().state == owlery::SyncState::Failing ? ORV_SYNC_STOPPED
                                                                            : ORV_SYNC_OFF;
}

// The agent's record when the outcome says it is set aside.
std::optional<sync::SetAside> set_aside_of(std::string_view id, bool set_aside) {
    // The record is looked up only when the outcome calls for it, so the usual commit costs no
    // extra read.
    if (!set_aside) {
        return std::nullopt;
    }
    // home_layout depends on the home this thread has set, so this must be called inside
    // with_home.
    return sync::set_aside_record(owlery::home_layout().agent(id));
}

// The handle's sync in the background, made on first use; it works on the handle's home.
sync::BackgroundSync& background_of(orv_home& home) {
    // Two threads may make their first orv_commit_nowait on one handle at once; the lock makes
    // them share one BackgroundSync. The reference stays good after unlocking, because the object
    // is not replaced while the handle lives.
    std::lock_guard lock(home.background_mutex);
    if (!home.background) {
        sync::BackgroundOptions options;
        // with_home sets the home for the calling thread only, so the background work is given its
        // own copy of the path.
        options.home = home.path;
        home.background = std::make_unique<sync::BackgroundSync>(std::move(options));
    }
    return *home.background;
}

// orv_commit and orv_commit_nowait: the arguments checked alike, the commit made by `commit`.
template <typename Commit>
orv_code commit_call(orv_home* home, const char* id, const char* const* paths, size_t path_count,
                     const char* message, orv_commit_result** result, orv_error** error,
                     Commit&& commit) {
    // Nothing is committed until every check has passed, the place for the result included.
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        auto text = capi::text_argument(message, "message");
        auto files = capi::paths_argument(paths, path_count);
        // Reports the first failure in the order listed: with both id and message NULL, the caller
        // reads about the agent id.
        if (auto failed = capi::first_failure(agent_id, text, files)) {
            return std::unexpected(*failed);
        }
        if (result == nullptr) {
            return capi::missing("place for the result");
        }
        if (auto known = capi::require_known_agent(*agent_id); !known) {
            return known;
        }
        auto committed = commit(*agent_id, *files, *text);
        if (!committed) {
            return capi::fail(committed.error());
        }
        capi::Result<orv_commit_result> made;
        // The set-aside record is read after the commit, as the commit's own sync may be what set
        // the agent aside.
        capi::fill_commit(
            made.arena(), *made, *committed,
            set_aside_of(*agent_id, committed->sync == ops::SyncAfterCommit::SetAside));
        *result = made.release();
        return {};
    });
}

}  // namespace

extern "C" {

orv_code orv_commit(orv_home* home, const char* id, const char* const* paths, size_t path_count,
                    const char* message, orv_commit_result** result, orv_error** error) {
    return commit_call(home, id, paths, path_count, message, result, error,
                       [](const auto& agent, const auto& files, const auto& text) {
                           return ops::commit_and_sync(agent, files, text);
                       });
}

orv_code orv_commit_nowait(orv_home* home, const char* id, const char* const* paths,
                           size_t path_count, const char* message, orv_commit_result** result,
                           orv_error** error) {
    return commit_call(home, id, paths, path_count, message, result, error,
                       [home](const auto& agent, const auto& files, const auto& text) {
                           // background_of runs only once the checks have passed, so a rejected
                           // call starts no background sync. The handle is not NULL here, since
                           // with_home has already refused that.
                           return ops::commit_syncing_later(agent, files, text,
                                                            background_of(*home));
                       });
}

// Running out of time is not a failure: the call gives ORV_OK and settled is 0. A handle that
// never had an orv_commit_nowait has nothing to wait for and settles at once. A caller that does
// not want the answer may pass NULL for settled.
orv_code orv_sync_wait(orv_home* home, uint32_t timeout_ms, int* settled, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        bool done = true;
        sync::BackgroundSync* background = nullptr;
        {
            // Held only to read the pointer. Waiting under the lock would block an
            // orv_commit_nowait on another thread for the whole timeout. The pointer outlives the
            // lock because only closing the handle ends the object, so the handle must stay open
            // during the wait.
            std::lock_guard lock(home->background_mutex);
            background = home->background.get();
        }
        if (background != nullptr) {
            done = background->wait_idle(std::chrono::milliseconds(timeout_ms));
        }
        if (settled != nullptr) {
            *settled = done ? 1 : 0;
        }
        return {};
    });
}

void orv_commit_result_free(orv_commit_result* result) {
    capi::delete_block(result);
}

orv_code orv_restore(orv_home* home, const char* id, const char* path, const char* commit,
                     int force, orv_restore_result** result, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        auto file = capi::text_argument(path, "path");
        auto at = capi::text_argument(commit, "commit");
        if (auto failed = capi::first_failure(agent_id, file, at)) {
            return std::unexpected(*failed);
        }
        if (result == nullptr) {
            return capi::missing("place for the result");
        }
        if (auto known = capi::require_known_agent(*agent_id); !known) {
            return known;
        }
        auto restored = ops::restore_path(*agent_id, std::string(*file), *at, force != 0);
        if (!restored) {
            // The error is one of two kinds: a refusal, which gets its own code and words here, or
            // a library error, which goes through the common mapping.
            if (const auto* refused = std::get_if<ops::RestoreRefused>(&restored.error())) {
                return std::unexpected(refusal(*refused));
            }
            return capi::fail(std::get<tracked::TrackedError>(restored.error()));
        }
        capi::Result<orv_restore_result> made;
        made->from_commit = made.arena().text(restored->from_commit);
        // The nested commit is filled from the same arena, so orv_restore_result_free releases it
        // too and it must not be given to orv_commit_result_free.
        capi::fill_commit(
            made.arena(), made->commit, restored->commit,
            set_aside_of(*agent_id, restored->commit.sync == ops::SyncAfterCommit::SetAside));
        *result = made.release();
        return {};
    });
}

void orv_restore_result_free(orv_restore_result* result) {
    capi::delete_block(result);
}

// The call fails only when the sync could not be run to an outcome. A sync that ran and went wrong
// gives ORV_OK, with its error in the report.
orv_code orv_sync_now(orv_home* home, const char* id, orv_sync_report** report, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto agent_id = capi::text_argument(id, "agent id");
        if (!agent_id) {
            return std::unexpected(agent_id.error());
        }
        if (report == nullptr) {
            return capi::missing("place for the report");
        }
        if (auto known = capi::require_known_agent(*agent_id); !known) {
            return known;
        }
        auto synced = ops::sync_agent_now(*agent_id);
        if (!synced) {
            return capi::fail(synced.error());
        }
        capi::Result<orv_sync_report> made;
        // outcome_of may read the settings again, so the report reflects their state after the
        // sync.
        capi::fill_sync(made.arena(), *made, outcome_of(*synced), synced->error, synced->decision,
                        set_aside_of(*agent_id, synced->set_aside));
        *report = made.release();
        return {};
    });
}

void orv_sync_report_free(orv_sync_report* report) {
    capi::delete_block(report);
}

// Only NULL is refused here; any other text, even an empty one, goes to enable_sync to judge. No
// agent is named, as the setting belongs to the whole home.
orv_code orv_sync_enable(orv_home* home, const char* remote_url, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        auto url = capi::text_argument(remote_url, "remote URL");
        if (!url) {
            return std::unexpected(url.error());
        }
        if (auto enabled = ops::enable_sync(*url); !enabled) {
            return capi::fail(enabled.error());
        }
        return {};
    });
}

orv_code orv_sync_disable(orv_home* home, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        if (auto disabled = ops::disable_sync(); !disabled) {
            return capi::fail(disabled.error());
        }
        return {};
    });
}

}  // extern "C"
