#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/ops/content.hpp>
#include <orv/owlery/settings.hpp>

// The pieces several commands' --json share, so that each is spelt one way everywhere (the
// README's table): the sync's record and its outcome words, files and their changes, commits.
namespace orv::cli {

// The sync as stored, as `orv status`, `orv sync` and the sync's commands give it:
// {"state", "remote_url", "consecutive_failures", "last_failure_ts", "last_failure_reason",
// "next_retry_after_ts", "recovered_aborts", "summary", "settings_unreadable"}.
nlohmann::ordered_json sync_record_json(const owlery::SyncSettings& sync, std::string summary,
                                        bool settings_unreadable);

// What one sync did (or why none ran): "pushed", "failed", "backing-off", "stopped", "off". A
// commit with nothing to commit adds "skipped": sync on and due, but nothing ran.
std::string_view outcome_word(ops::SyncAfterCommit outcome);

// [{"path", "added", "removed"}], counts null for a binary file.
nlohmann::ordered_json files_json(const std::vector<ops::FileStat>& files);

// [{"path", "change"}], the change as "modified", "added", "deleted", "renamed", "type-changed",
// "unmerged", "untracked" or "ignored".
nlohmann::ordered_json worktree_files_json(const std::vector<ops::WorktreeFile>& files);

// What an entry of a commit's tree is: "file", "executable", "link", "directory", "submodule".
std::string_view entry_kind_word(ops::EntryKind kind);

// {"commit", "short_commit"}.
nlohmann::ordered_json commit_ref_json(const ops::ResolvedCommit& commit);

}  // namespace orv::cli
