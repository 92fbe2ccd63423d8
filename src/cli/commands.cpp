#include "cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <variant>

#include "base/utf8.hpp"
#include "common/owlery/home.hpp"
#include "common/sync/bookkeeping.hpp"
#include "common/tracked/errors.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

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

bool is_agent(const ops::KnownAgent& known) {
    return known.has_directory || known.has_branch;
}

}  // namespace

Clock local_clock() {
    const Now now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
    Clock clock{now, 0s};
    const std::time_t t = chrono::system_clock::to_time_t(now);
    if (const std::tm* local = std::localtime(&t)) {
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
    const fs::path absolute = fs::absolute(platform::path_from_utf8(dir), ec);
    return !ec && platform::set_env("ORV_HOME", platform::path_to_utf8_lossy(absolute));
}

bool home_exists() {
    return platform::exists_following_links(owlery::home_location());
}

bool settings_unreadable() {
    return platform::exists_following_links(owlery::layout_location().settings()) &&
           !owlery::read_stored_sync_settings();
}

owlery::SyncSettings stored_settings() {
    return home_exists() ? owlery::load_sync_settings() : owlery::SyncSettings{};
}

fs::path agent_worktree(const std::string& id) {
    return owlery::layout_location().agent(id);
}

std::string recorded_reason(const git::GitError& error) {
    if (std::holds_alternative<git::SpawnFailed>(error)) {
        return "spawn-failed";
    }
    if (std::holds_alternative<git::TimedOut>(error)) {
        return "timeout";
    }
    if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
        return sync::is_remote_missing(failed->stderr_text) ? "remote-404"
                                                            : "nonzero: " + failed->stderr_text;
    }
    return "io: " + git::message(error);
}

std::string sync_failure_words(const git::GitError& error, const owlery::SyncSettings& settings,
                               const Options& options) {
    const std::string reason = recorded_reason(error);
    const ReasonWords words = explain_reason(reason, settings.remote_url.value_or(""));
    std::string text = words.what + ". " + words.next;
    if (options.verbose) {
        if (const auto* failed = std::get_if<git::NonZeroExit>(&error)) {
            text += "\ngit said:\n" + std::string(base::trim_end(failed->stderr_text));
        }
    }
    return text;
}

// Looked up as the start of a run looks for it, without a run: a git that is found but cannot
// start fails the command's first run instead, with the same words (failure_words).
bool git_can_start() {
    return platform::can_find_program("git");
}

std::string failure_words(const tracked::TrackedError& error) {
    return std::holds_alternative<tracked::GitUnavailable>(error) ? git_missing_words()
                                                                  : tracked::message(error);
}

std::string git_missing_words() {
    return "git cannot be started: install git, or put it on PATH (orv keeps every agent's files "
           "in a git repository)";
}

std::vector<ops::KnownAgent> existing_agents() {
    std::vector<ops::KnownAgent> agents = ops::known_agents();
    std::erase_if(agents, [](const ops::KnownAgent& known) { return !is_agent(known); });
    return agents;
}

std::string unknown_agent(const std::string& id) {
    const auto checked = tracked::agent_id(id);
    if (!checked) {
        return checked.error().message();
    }
    if (ops::is_known_agent(*checked)) {
        return {};
    }
    const std::vector<ops::KnownAgent> agents = existing_agents();
    if (agents.empty()) {
        return "no agent " + id + " (no agents yet: `orv agent add " + id + "` creates it)";
    }
    return "no agent " + id + " (agents: " + agents_list_words(agents) + ")";
}

ops::WorkProgress progress_on(StatusLine& line, const std::string& id, std::string suffix) {
    return [&line, id, suffix](ops::WorkStep step) {
        switch (step) {
            case ops::WorkStep::WaitingForWriter:
                line.show("waiting for another writer on " + id + "\u2026" + suffix);
                break;
            case ops::WorkStep::Syncing:
                line.show("syncing " + id + "\u2026" + suffix);
                break;
        }
    };
}

}  // namespace orv::cli
