#include <orv/platform/process.hpp>

#include <utility>

#include <orv/platform/backend.hpp>

// What every backend builds the same way from its own parts.
namespace orv::platform {

bool is_removed_name(std::string_view name, const std::vector<std::string>& removed) {
    for (std::string_view pattern : removed) {
        if (pattern.ends_with('*')) {
            pattern.remove_suffix(1);
            if (name.size() >= pattern.size() &&
                detail::same_variable_name(name.substr(0, pattern.size()), pattern)) {
                return true;
            }
        } else if (detail::same_variable_name(name, pattern)) {
            return true;
        }
    }
    return false;
}

namespace detail {

// The end of every child's life. A child that was never seen exiting is ended first, with all it
// started: waiting for one that may never exit on its own would hang, and the kill is still safe
// because the child is not yet let go, so its id cannot belong to another process. One that
// exited leaves its descendants running (a daemon it started is not ours to end).
void release_child(Child::Native& native) {
    if (holds_child(native) && !seen_exiting(native)) {
        end_tree(native);
    }
    let_go(native);
}

}  // namespace detail

void end_process_tree(const Child& child) {
    detail::end_tree(child.native());
}

std::expected<Finished, RunFailure> run_to_end(const LaunchSpec& launch,
                                               std::optional<std::string_view> input) {
    LaunchSpec effective = launch;
    // Input that is present but empty still forces a pipe; only nullopt keeps the caller's choice.
    if (input) {
        effective.input = Stdio::Pipe;
    }
    auto child = start_process(effective);
    if (!child) {
        return std::unexpected(RunFailure{RunFailure::Stage::Start, child.error()});
    }
    // This leaves the child unreaped; the destructor of `child` reaps it on either return below.
    auto finished = wait_for_exit(*child, input.value_or(std::string_view{}));
    if (!finished) {
        return std::unexpected(RunFailure{RunFailure::Stage::Wait, finished.error()});
    }
    return std::move(*finished);
}

}  // namespace orv::platform
