/*
 * Fills the C structs of orv.h from the library's own results for a commit, a sync or an agent's
 * status. The caller passes the arena of the block it is building, and the arrays and texts stored
 * here come from it. fill_commit leaves its sync part to fill_sync, which draws on the sync's own
 * error, the agent's set-aside record or the home's settings. Fields that do not apply are left
 * untouched, so a struct has to arrive zeroed.
 */
#include <orv/capi/results.hpp>

#include <cstdint>

#include <orv/capi/enums.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/redact.hpp>

namespace orv::capi {

namespace {

// Keeps absent text absent instead of making it "", and otherwise defers to the function in sync
// that works on a plain string.
std::optional<std::string> without_passwords(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return sync::without_passwords(*text);
}

// Keeps "not looked at" apart from "none": an absent count gives -1, a count of 0 stays 0.
std::int64_t count_or_unknown(const std::optional<std::size_t>& count) {
    return count ? static_cast<std::int64_t>(*count) : -1;
}

void fill_commit_info(Arena& arena, orv_commit_info& view, const std::string& commit,
                      const std::string& time, const std::string& subject) {
    view.commit = arena.text(commit);
    view.time = arena.text(time);
    view.subject = arena.text(subject);
}

}  // namespace

// The array has no end marker, so whoever stores it must store items.size() beside it.
const char* const* texts(Arena& arena, const std::vector<std::string>& items) {
    const char** array = arena.array<const char*>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        array[i] = arena.text(items[i]);
    }
    return array;
}

const orv_replay* replay_view(Arena& arena, const std::optional<sync::ReplayDecision>& decision) {
    if (!decision) {
        return nullptr;
    }
    orv_replay* view = arena.array<orv_replay>(1);
    view->replayed = decision->replayed() ? 1 : 0;
    view->time = arena.text(decision->time);
    view->remote_commit = arena.text(decision->remote_commit);
    view->head = arena.text(decision->head);
    // The full number, which may be larger than the list: with 250 commits brought in and ids kept
    // for 100, this is 250 and brought_in_listed is 100.
    view->brought_in_count = decision->brought_in_count;
    view->brought_in = texts(arena, decision->brought_in);
    view->brought_in_listed = decision->brought_in.size();
    view->agent_won = texts(arena, decision->agent_won);
    view->agent_won_count = decision->agent_won.size();
    view->kept_uncommitted = texts(arena, decision->kept_uncommitted);
    view->kept_uncommitted_count = decision->kept_uncommitted.size();
    view->unsettled = texts(arena, decision->unsettled);
    view->unsettled_count = decision->unsettled.size();
    return view;
}

void fill_sync(Arena& arena, orv_sync_report& report, orv_sync_outcome outcome,
               const std::optional<git::GitError>& error,
               const std::optional<sync::ReplayDecision>& decision,
               const std::optional<sync::SetAside>& set_aside) {
    report.outcome = outcome;
    // Set before the early return below, because a push that went through may have needed a replay
    // first.
    report.replay = replay_view(arena, decision);
    if (outcome == ORV_SYNC_OFF || outcome == ORV_SYNC_PUSHED || outcome == ORV_SYNC_QUEUED) {
        return;
    }
    // A set-aside outcome that comes without its record falls through to the home's record.
    if (outcome == ORV_SYNC_SET_ASIDE && set_aside) {
        // The agent's own record, not the home's: the home's says nothing of this refusal.
        report.reason = arena.text(sync::without_passwords(set_aside->reason));
        report.next_retry_after = arena.text(set_aside->next_retry_after_ts);
        return;
    }
    // The home's record as the sync left it: the retry time of this failure, or the failure that
    // holds the sync back. Another agent's sync may have moved it on since; it is still the
    // home's, as status shows it.
    const owlery::SyncSettings stored = owlery::load_sync_settings();
    // This sync's own error wins; without one, as when an earlier failure holds the sync back, the
    // recorded reason is used.
    report.reason = error ? arena.text(sync::without_passwords(sync::recorded_reason(*error)))
                          : arena.text(without_passwords(stored.last_failure_reason));
    // A stopped sync has no retry time to report: it resumes when sync is enabled again.
    if (outcome != ORV_SYNC_STOPPED) {
        report.next_retry_after = arena.text(stored.next_retry_after_ts);
    }
}

// The set-aside record is a separate argument because fill_sync needs it beside what the outcome
// carries.
void fill_commit(Arena& arena, orv_commit_result& result, const ops::CommitOutcome& outcome,
                 const std::optional<sync::SetAside>& set_aside) {
    result.commit = arena.text(outcome.commit);
    fill_sync(arena, result.sync, c_enum(outcome.sync), outcome.sync_error, outcome.decision,
              set_aside);
}

void fill_agent_status(Arena& arena, orv_agent_status& view, const ops::AgentStatus& status) {
    view.id = arena.text(status.id);
    view.worktree = arena.text(platform::path_to_utf8_lossy(status.worktree));
    view.has_worktree = status.has_worktree ? 1 : 0;
    view.branch = arena.text(status.branch);
    if (status.last_commit) {
        orv_commit_info* last = arena.array<orv_commit_info>(1);
        fill_commit_info(arena, *last, status.last_commit->id, status.last_commit->time,
                         status.last_commit->subject);
        view.last_commit = last;
    }
    view.uncommitted = count_or_unknown(status.uncommitted);
    view.untracked = count_or_unknown(status.untracked);
    // With no remote known, has_remote, ahead and behind keep the zeros they came with; ahead and
    // behind mean something only when has_remote is 1.
    if (status.remote) {
        view.has_remote = 1;
        view.ahead = status.remote->ahead;
        view.behind = status.remote->behind;
    }
    orv_commit_info* stash = arena.array<orv_commit_info>(status.stash.size());
    for (std::size_t i = 0; i < status.stash.size(); ++i) {
        const ops::StashEntry& entry = status.stash[i];
        fill_commit_info(arena, stash[i], entry.commit, entry.time, entry.subject);
    }
    view.stash = stash;
    view.stash_count = status.stash.size();
    orv_salvage_dir* salvage = arena.array<orv_salvage_dir>(status.salvage.size());
    for (std::size_t i = 0; i < status.salvage.size(); ++i) {
        salvage[i].path = arena.text(platform::path_to_utf8_lossy(status.salvage[i].path));
        salvage[i].entries = status.salvage[i].entries;
    }
    view.salvage = salvage;
    view.salvage_count = status.salvage.size();
    const char** problems = arena.array<const char*>(status.problems.size());
    for (std::size_t i = 0; i < status.problems.size(); ++i) {
        // Passwords are taken out of each failed query's text before it reaches the caller.
        problems[i] = arena.text(sync::without_passwords(status.problems[i]));
    }
    view.problems = problems;
    view.problem_count = status.problems.size();
}

}  // namespace orv::capi
