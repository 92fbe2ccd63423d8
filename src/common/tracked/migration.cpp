#include "common/tracked/migration.hpp"

namespace orv::tracked {
namespace {

// The migration ensures worktrees, which bootstraps, which migrates again: the nested call on
// the same thread must return at once.
thread_local bool migration_running = false;

struct RunningGuard {
    RunningGuard() { migration_running = true; }
    ~RunningGuard() { migration_running = false; }
};

}  // namespace

std::expected<std::uint32_t, TrackedError> migrate_legacy_layout(bool /*orphan_recovery*/) {
    if (migration_running) {
        return 0;
    }
    RunningGuard guard;
    // Nothing to migrate until the legacy layout is understood here.
    return 0;
}

}  // namespace orv::tracked
