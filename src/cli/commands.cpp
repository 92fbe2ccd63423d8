/*
 * Gathers the checks, lookups and failure wording that the commands share. Failures of git, of the
 * tracked repository and of an agent's content are each turned into a message with a stable code,
 * so that commands need not inspect the library's error variants. Questions about the home read
 * what is stored, testing that it exists first. Agent ids go through one refusal check, which
 * decides between an invalid, an unknown and a removed id.
 */
#include <orv/cli/commands.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <variant>

#include <orv/base/utf8.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/cli/terminal.hpp>
#include <orv/cli/words.hpp>
#include <orv/owlery/home.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/tracked/errors.hpp>
#include <orv/tracked/worktree.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include <orv/base/utf8.hpp>
#include <orv/cli/mishaps.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/tracked/errors.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
namespace chrono = std::chrono;
using namespace std::chrono_literals;

std::string agents_list_words(const std::vector<ops::KnownAgent>& agents) {
    std::string ids;
    for (const ops::KnownAgent& known : agents) {
        ids += (ids.empty() ? "" : ", ") + known.id;
    }
    return ids;
}

}  // namespace

// The offset comes from reading the local calendar fields as if they were UTC and subtracting the
// real time: at 12:00 UTC with a local clock of 14:00 it is two hours. It stays zero when the
// local time cannot be had.
Clock local_clock() {
    const Now now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
    Clock clock{now, 0s};
    const std::time_t t = chrono::system_clock::to_time_t(now);
    if (const std::tm* local = std::localtime(&t)) {
        // The C library counts years from 1900 and months from 0, hence the two corrections.
        const chrono::sys_days day = chrono::year(local->tm_year + 1900) /
                                     chrono::month(static_cast<unsigned>(local->tm_mon + 1)) /
                                     chrono::day(static_cast<unsigned>(local->tm_mday));
        const Now as_if_utc = day + chrono::hours(local->tm_hour) + chrono::minutes(local->tm_min) +
                              chrono::seconds(local->tm_sec);
        clock.utc_offset = as_if_utc - now;
    }
    return clock;
}

std::string path_text(const fs::path& path) {
    return platform::path_to_utf8_lossy(path);
}

bool use_home_dir(const std::string& dir) {
    std::error_code ec;
    // A relative directory is taken from the current one: "work" given in /srv becomes /srv/work.
    // The directory need not exist yet.
    const fs::path absolute = fs::absolute(platform::path_from_utf8(dir), ec);
    return !ec && platform::set_env("ORV_HOME", platform::path_to_utf8_lossy(absolute));
}

bool home_exists() {
    return platform::exists_following_links(owlery::home_location());
}

// The list is also empty when the record cannot be read at all, so an empty result does not prove
// that a record was read.
std::vector<std::string> damaged_sync_members() {
    if (!platform::exists_following_links(owlery::layout_location().settings())) {
        return {};
    }
    auto record = owlery::read_stored_sync_record();
    return record ? std::move(record->damaged) : std::vector<std::string>{};
}

bool settings_unreadable() {
    // Existence is tested first, so that a home without a settings file does not count as
    // unreadable.
    return platform::exists_following_links(owlery::layout_location().settings()) &&
           !owlery::read_stored_sync_settings();
}

owlery::SyncSettings stored_settings() {
    return home_exists() ? owlery::load_sync_settings() : owlery::SyncSettings{};
}

fs::path agent_worktree(const std::string& id) {
    return owlery::layout_location().agent(id);
}

// These strings are what `explain_reason` is given, so a change to one must be matched there.
// Git's own error text follows "nonzero: " unless it shows that the remote is missing, which has
// its own reason. Kinds of error not named here fall through to "io: ".
std::string recorded_reason(const git::GitError& error) {
    if (std::holds_alternative<git::SpawnFailed>(error)) {
        return "spawn-failed";
    }
    if (const auto* timed_out = std::get_if<git::TimedOut>(&error)) {
        return std::string(timed_out->waiting_for_credential_helper ? sync::kCredentialHelperTimeout
                                                                    : sync::kTimeout);
    }
    if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
        return sync::is_remote_missing(failed->stderr_text) ? "remote-404"
                                                            : "nonzero: " + failed->stderr_text;
    }
    return "io: " + git::message(error);
}

std::string sync_failure_words(const git::GitError& error, const owlery::SyncSettings& settings,
                               const Options& options) {
    // Goes through the recorded form, so that a live failure and a stored one are explained by the
    // same code.
    const std::string reason = recorded_reason(error);
    const ReasonWords words = explain_reason(reason, settings.remote_url.value_or(""));
    std::string text = words.what + ". " + words.next;
    if (options.verbose) {
        // Only a run that exited with a failure carries git's text; with -v other failures read
        // the same as without it.
        if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
            text += "\ngit said:\n" + std::string(base::trim_end(failed->stderr_text));
        }
    }
    return text;
}

// Looked up as the start of a run looks for it, without a run.
bool git_can_start() {
    return platform::can_find_program("git");
}

std::string git_missing_words() {
    return "git cannot be started: install git, or put it on PATH (orv keeps every agent's files "
           "in a git repository)";
}

std::vector<ops::KnownAgent> existing_agents() {
    std::vector<ops::KnownAgent> agents = ops::known_agents();
    // The library's list also holds ids that are no longer agents, such as removed ones, which are
    // dropped here.
    std::erase_if(agents, [](const ops::KnownAgent& known) { return !is_agent(known); });
    return agents;
}

std::string unknown_agent(const std::string& id) {
    if (auto refused = refuse_unknown_agent(id)) {
        return refused->message;
    }
    return {};
}

// The id's form is checked before any lookup, so a malformed id is reported as "invalid-id" and
// not as unknown. The direct test answers the usual case; the whole list is read only when it
// fails, to recognise a removed agent or to name the existing ones in the message.
std::optional<Failure> refuse_unknown_agent(const std::string& id, RemovedAgents removed) {
    if (auto refused = tracked::id_refusal(id)) {
        return Failure{refused->message(), "invalid-id"};
    }
    if (ops::has_agent(id)) {
        return std::nullopt;
    }
    std::vector<ops::KnownAgent> agents = ops::known_agents();
    const auto named = std::find_if(agents.begin(), agents.end(),
                                    [&id](const ops::KnownAgent& known) { return known.id == id; });
    if (named != agents.end() && is_agent(*named)) {
        return std::nullopt;
    }
    if (named != agents.end() && named->removed) {
        // The caller has said that history is enough, so a removed agent passes as an existing one
        // would.
        if (removed == RemovedAgents::Taken) {
            return std::nullopt;
        }
        return Failure{mishap_text(removed_agent(id)), "removed-agent"};
    }
    // From here the list serves the message alone; removed agents must not be offered as choices.
    std::erase_if(agents, [](const ops::KnownAgent& known) { return !is_agent(known); });
    if (agents.empty()) {
        return Failure{"no agent " + id + " (no agents yet: `orv agent add " + id + "` creates it)",
                       "unknown-agent"};
    }
    return Failure{"no agent " + id + " (agents: " + agents_list_words(agents) + ")",
                   "unknown-agent"};
}

Failure failure_of(const tracked::TrackedError& error) {
    const std::string_view code = std::visit(
        [](const auto& variant) -> std::string_view {
            using Kind = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Kind, tracked::GitUnavailable>) {
                return "git-unavailable";
            } else if constexpr (std::is_same_v<Kind, tracked::GitFailed>) {
                return "git-failed";
            } else if constexpr (std::is_same_v<Kind, tracked::Io>) {
                return "io";
            } else if constexpr (std::is_same_v<Kind, tracked::InvalidId>) {
                return "invalid-id";
            } else if constexpr (std::is_same_v<Kind, tracked::WorktreeFailed>) {
                return "worktree-failed";
            } else {
                // Takes every alternative not named above: a new kind of `TrackedError` would
                // compile and be reported as "invalid-trigger" until it gets a branch of its own.
                return "invalid-trigger";
            }
        },
        error);
    // The same words as the check made before a command starts, so that both ways of missing git
    // read alike.
    if (std::holds_alternative<tracked::GitUnavailable>(error)) {
        return Failure{git_missing_words(), std::string(code)};
    }
    return Failure{tracked::message(error), std::string(code)};
}

Failure content_failure(const ops::ContentError& error, const std::string& agent) {
    if (const auto* failed = std::get_if<tracked::TrackedError>(&error)) {
        return failure_of(*failed);
    }
    // `std::get` throws on any other alternative, so a third kind of content error would need its
    // own test before this line.
    const auto& refused = std::get<ops::ContentRefused>(error);
    using Why = ops::ContentRefused::Why;
    switch (refused.why) {
        case Why::OutsideWorktree:
            return {mishap_text(outside_worktree(agent, refused.path)), "outside-worktree"};
        case Why::UnknownCommit:
            return {mishap_text(unknown_commit(agent, refused.commit)), "unknown-commit"};
        case Why::NotInHistory:
            return {mishap_text(not_in_history(agent, refused.commit)), "not-in-history"};
        case Why::NotAtCommit:
            return {mishap_text(not_at_commit(agent, refused.path, refused.commit)),
                    "not-at-commit"};
        case Why::NoWorktree:
            return {mishap_text(no_worktree(agent)), "no-worktree"};
        case Why::NoCommits:
            return {mishap_text(no_commits(agent)), "no-commits"};
    }
    // Reached only when `why` matches none of the cases; a new value needs a case there to get its
    // own code.
    return {ops::message(error), "failed"};
}

// The returned callback holds `line` by reference and the texts by value, so the status line must
// outlive it while `id` and `suffix` need not.
ops::WorkProgress progress_on(StatusLine& line, const std::string& id, std::string suffix) {
    return [&line, id, suffix](const ops::WorkUpdate& update) {
        switch (update.step) {
            case ops::WorkStep::WaitingForWriter:
                line.show("waiting for another writer on " + id + "\u2026" + suffix);
                break;
            case ops::WorkStep::Syncing:
                // An update may come without a commit; the interrupt note, which names the commit,
                // is set only when there is one, and before the status line changes.
                if (!update.commit.empty()) {
                    set_interrupt_note(interrupted_sync_words(id, update.commit));
                }
                line.show("syncing " + id + "\u2026" + suffix);
                break;
        }
    };
}

}  // namespace orv::cli
