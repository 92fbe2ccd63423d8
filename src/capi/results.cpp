#include <orv/capi/results.hpp>

#include <cstdint>

#include <orv/capi/enums.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/redact.hpp>

namespace orv::capi {
namespace {

std::optional<std::string> without_passwords(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return sync::without_passwords(*text);
}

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

void fill_sync(Arena& arena, orv_sync_report& report, orv_sync_outcome outcome,
               const std::optional<git::GitError>& error) {
    report.outcome = outcome;
    if (outcome == ORV_SYNC_OFF || outcome == ORV_SYNC_PUSHED) {
        return;
    }
    // The home's record as the sync left it: the retry time of this failure, or the failure that
    // holds the sync back. Another agent's sync may have moved it on since; it is still the
    // home's, as status shows it.
    const owlery::SyncSettings stored = owlery::load_sync_settings();
    report.reason = error ? arena.text(sync::without_passwords(sync::recorded_reason(*error)))
                          : arena.text(without_passwords(stored.last_failure_reason));
    if (outcome != ORV_SYNC_STOPPED) {
        report.next_retry_after = arena.text(stored.next_retry_after_ts);
    }
}

void fill_commit(Arena& arena, orv_commit_result& result, const ops::CommitOutcome& outcome) {
    result.commit = arena.text(outcome.commit);
    fill_sync(arena, result.sync, c_enum(outcome.sync), outcome.sync_error);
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
        problems[i] = arena.text(sync::without_passwords(status.problems[i]));
    }
    view.problems = problems;
    view.problem_count = status.problems.size();
}

}  // namespace orv::capi
