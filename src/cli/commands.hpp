#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/cli/report.hpp>
#include <orv/cli/terminal.hpp>
#include <orv/cli/words.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/ops/content.hpp>
#include <orv/owlery/settings.hpp>

// What the `orv` commands share: the output options, the checks every command makes before it
// works (the agent exists, git can start), and how the sync's outcome and the home are read.
// The commands themselves are in commands/, one file each.
namespace orv::cli {

// The person's clock: now, and the local offset from UTC (from the C library's time zone).
Clock local_clock();

std::string path_text(const std::filesystem::path& path);

// --home DIR: the home for this run, made absolute, for the library to find in ORV_HOME. False
// when it cannot be.
bool use_home_dir(const std::string& dir);

bool home_exists();
// settings.json exists but its "sync" member cannot be read.
bool settings_unreadable();
// The members of the stored sync record that held a value of the wrong type (none without a
// home).
std::vector<std::string> damaged_sync_members();
// The settings as stored, read without creating a home that is not there.
owlery::SyncSettings stored_settings();

// Where agent `id`'s worktree is (whether or not it is there).
std::filesystem::path agent_worktree(const std::string& id);

// The reason the sync records for a failed git run, so that a failure seen now reads as it will
// in `orv status` later.
std::string recorded_reason(const git::GitError& error);

// A failed sync in two sentences (and git's own words with -v).
std::string sync_failure_words(const git::GitError& error, const owlery::SyncSettings& settings,
                               const Options& options);

// Every command that works on a repository needs git; when it cannot be found, that is said
// once, in words a person can act on, before anything else is tried (without a git run). One that
// is found but cannot be started is said in the same words when the command fails for it
// (failure_of).
bool git_can_start();
std::string git_missing_words();

// The agents the home has (a worktree directory or a branch, and not removed), by id.
std::vector<ops::KnownAgent> existing_agents();

// Commands other than `agent add` never create an agent: a mistyped id is an error that changes
// nothing. Empty text when the agent exists; else the message.
std::string unknown_agent(const std::string& id);
// The same as a failure with its code ("invalid-id", "unknown-agent", "removed-agent"), or
// nothing when the agent exists. The commands that only read an agent's history (log, show,
// diff) take a removed agent too: its branch is its history.
enum class RemovedAgents { Refused, Taken };
std::optional<Failure> refuse_unknown_agent(const std::string& id,
                                            RemovedAgents removed = RemovedAgents::Refused);

// A failure of the library as a command says it, with its code: "git-unavailable" (in words a
// person can act on), "git-failed", "io", "invalid-id", "worktree-failed", "invalid-trigger".
Failure failure_of(const tracked::TrackedError& error);
// An agent's content that cannot be had (ops/content.hpp), in the mishaps' words: codes
// "outside-worktree", "unknown-commit", "not-in-history", "not-at-commit", "no-worktree",
// "no-commits", or failure_of's.
Failure content_failure(const ops::ContentError& error, const std::string& agent);

// What a long step says on the terminal while it runs.
ops::WorkProgress progress_on(StatusLine& line, const std::string& id, std::string suffix = "");

}  // namespace orv::cli
