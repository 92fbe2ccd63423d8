#include "common/tracked/salvage.hpp"

namespace orv::tracked {

// Not built yet: a pre-populated worktree directory is reported as a failed add.
std::expected<std::filesystem::path, TrackedError> salvage_worktree(
    std::string_view, std::string_view, std::string_view, const std::filesystem::path&,
    std::chrono::milliseconds) {
    return std::unexpected(WorktreeFailed{"salvage: not available"});
}

}  // namespace orv::tracked
