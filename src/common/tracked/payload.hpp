#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <orv/owlery/layout.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>

namespace orv::tracked {

// A check that the payload commits made on this thread meet between staging and committing,
// while a scope holds it. When it answers false, the staged paths are taken out of the index
// again (the files stay as they are) and nothing is committed: the commit ends as one with
// nothing to commit. The watch holds one: a file written again after the watch judged it settled
// may have been staged half-written.
using StagedCheck = std::function<bool()>;
class StagedCheckScope {
  public:
    explicit StagedCheckScope(StagedCheck check);
    ~StagedCheckScope();
    StagedCheckScope(const StagedCheckScope&) = delete;
    StagedCheckScope& operator=(const StagedCheckScope&) = delete;

  private:
    StagedCheck check_;
    const StagedCheck* replaced_;
};

// Stages `paths` (relative to the worktree) and commits them with `message`, a blank line and
// the machine-and-project stamp, under the library's commit identity. `limit` bounds each git run.
std::expected<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                                   std::span<const std::string> paths,
                                                   std::string_view message,
                                                   std::chrono::milliseconds limit);

// Ensures the agent's worktree (wiring the sync remote as `settings`, loaded here when not given,
// say), then stage_and_commit in it. The text forms check the id first.
std::expected<void, TrackedError> commit_agent_paths(std::string_view agent_id,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit);
std::expected<void, TrackedError> commit_agent_paths(std::string_view agent_id,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit,
                                                     const owlery::SyncSettings& settings);
std::expected<void, TrackedError> commit_agent_paths(const owlery::Layout& layout,
                                                     const AgentId& id,
                                                     std::span<const std::string> paths,
                                                     std::string_view message,
                                                     std::chrono::milliseconds limit,
                                                     const owlery::SyncSettings& settings);

// The agent's payload commit (limits::kPayloadRun per git run); on success the branch is synced to
// the configured remote, best effort: the sync never changes the outcome.
std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       std::span<const std::string> paths,
                                                       std::string_view message);

}  // namespace orv::tracked
