#include <orv/tracked/locking.hpp>

#include <string>

#include <orv/base/expected.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/layout.hpp>

namespace orv::tracked {

namespace {

// A lock that could not be had in time names what it waited for; any other failure is the
// file's own I/O error.
TrackedError lock_failure(base::IoError error, std::string_view what,
                          std::chrono::milliseconds patience) {
    if (error.code == std::errc::timed_out) {
        error.detail = "gave up after " + std::to_string(patience.count() / 1000) +
                       " s waiting for " + std::string(what) + ": another writer holds it";
    }
    return Io{std::move(error)};
}

// Before the lock, whose file lies inside the layout; only by the operation's outermost hold, which
// holds a lock in the layout from then on until it ends.
std::expected<void, TrackedError> check_layout_once(const owlery::Layout& layout) {
    if (owlery::holds_lock_in(layout.locks())) {
        return {};
    }
    return check_layout_has_no_links(layout);
}

}  // namespace

std::expected<owlery::HomeLock, TrackedError> hold_worktree(const owlery::Layout& layout,
                                                            owlery::WorktreeKind kind,
                                                            const AgentId& id,
                                                            std::chrono::milliseconds patience) {
    if (auto checked = check_layout_once(layout); !checked) {
        return std::unexpected(checked.error());
    }
    return base::transform_error(
        owlery::lock_worktree(layout, kind, id.text(), patience), [&](base::IoError error) {
            return lock_failure(std::move(error),
                                std::string(owlery::kind_word(kind)) + " " + id.text() + "'s lock",
                                patience);
        });
}

std::expected<owlery::HomeLock, TrackedError> hold_repository(const owlery::Layout& layout,
                                                              std::chrono::milliseconds patience) {
    if (auto checked = check_layout_once(layout); !checked) {
        return std::unexpected(checked.error());
    }
    return base::transform_error(
        owlery::lock_repository(layout, patience), [&](base::IoError error) {
            return lock_failure(std::move(error), "the tracked repository's lock", patience);
        });
}

std::expected<owlery::HomeLock, TrackedError> hold_repository(std::chrono::milliseconds patience) {
    return hold_repository(owlery::home_layout(), patience);
}

}  // namespace orv::tracked
