#pragma once

#include <nlohmann/json.hpp>

#include <orv/cli/command.hpp>
#include <orv/cli/report.hpp>
#include <orv/sync/set_aside.hpp>

// `orv commit ID PATH... -m MSG`, and what became of a commit and its sync, which `orv restore`
// reports the same way.
namespace orv::cli {

void setup_commit(CLI::App& parent, CommandLine& line);

struct CommitResult {
    std::string agent;
    ops::CommitOutcome outcome;
    owlery::SyncSettings settings;  // as stored once the sync is done
    Clock clock;
    std::string what = "committed";  // the verb of the first line: "committed 1a2b3c4 to quill"
    std::optional<sync::SetAside> set_aside = std::nullopt;  // the agent's, when set aside
};

// 0 when the data is where it should be (synced, or sync off); 3 when it stayed on this machine.
int commit_status(const CommitResult& result);

// The commit on standard output; a sync that did not happen, and why, on standard error.
Report commit_text(const CommitResult& result, const Options& options);
nlohmann::ordered_json commit_json(const CommitResult& result);

// A payload commit that failed: a path that names nothing in the worktree in the mishaps' words
// (code "missing-file"), anything else as failure_of says it.
Failure payload_failure(const tracked::TrackedError& error, const std::string& agent);

}  // namespace orv::cli
