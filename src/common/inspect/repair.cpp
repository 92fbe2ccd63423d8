#include "common/inspect/repair.hpp"

#include <system_error>

#include "common/inspect/agents.hpp"
#include "common/owlery/home.hpp"
#include "common/sync/housekeeping.hpp"
#include "common/tracked/bootstrap.hpp"
#include "common/tracked/migration.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace orv::inspect {
namespace {

namespace fs = std::filesystem;

bool holds_entries(const fs::path& dir) {
    std::error_code ec;
    return fs::directory_iterator(dir, ec) != fs::directory_iterator() && !ec;
}

AgentRepair repair_agent(const std::string& id, const fs::path& repository) {
    AgentRepair repair;
    repair.id = id;
    const fs::path worktree = owlery::agent_worktree_dir(id);
    const bool was_worktree = platform::exists_following_links(worktree / ".git");
    const bool held_files = !was_worktree && holds_entries(worktree);
    // git names a worktree's private directory after the worktree's directory.
    const fs::path lock = repository / "worktrees" / id / "index.lock";
    const bool had_lock = was_worktree && platform::exists_following_links(lock);

    auto ensured = tracked::ensure_agent_worktree(id);
    if (!ensured) {
        repair.worktree = WorktreeRepair::Failed;
        repair.error = tracked::message(ensured.error());
        return repair;
    }
    repair.worktree = was_worktree ? WorktreeRepair::Present
                      : held_files ? WorktreeRepair::Salvaged
                                   : WorktreeRepair::Added;
    repair.cleared_stale_lock = had_lock && !platform::exists_following_links(lock);
    return repair;
}

}  // namespace

std::expected<RepairReport, tracked::TrackedError> repair_home() {
    RepairReport report;
    report.repository = owlery::seed_repo_dir();
    report.bootstrapped = !platform::exists_following_links(report.repository / "HEAD");
    // The migration first, and on its own: run inside the bootstrap it would answer to nobody.
    // It bootstraps the repository itself when it finds anything to bring over.
    if (auto migrated = tracked::migrate_legacy_layout(/*orphan_recovery=*/!report.bootstrapped)) {
        report.migrated = *migrated;
    } else {
        report.migration_error = tracked::message(migrated.error());
    }
    if (auto repository = tracked::ensure_tracked_repo(); !repository) {
        return std::unexpected(repository.error());
    }
    // The repository's housekeeping, which no commit runs: a person asked for upkeep. (It only
    // packs and prunes what git's own thresholds call for; a failure leaves things as they were.)
    (void)sync::housekeep();
    for (const KnownAgent& known : known_agents()) {
        // An agent known only by a salvage directory has nothing to check; its status shows it.
        if (known.has_directory || known.has_branch) {
            report.agents.push_back(repair_agent(known.id, report.repository));
        }
    }
    return report;
}

}  // namespace orv::inspect
