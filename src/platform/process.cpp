#include "platform/process.hpp"

#include <utility>

// What every backend builds the same way from its start_process and wait_for_exit.
namespace orv::platform {

std::expected<Finished, RunFailure> run_to_end(const LaunchSpec& launch,
                                               std::optional<std::string_view> input) {
    LaunchSpec effective = launch;
    if (input) {
        effective.input = Stdio::Pipe;
    }
    auto child = start_process(effective);
    if (!child) {
        return std::unexpected(RunFailure{RunFailure::Stage::Start, child.error()});
    }
    auto finished = wait_for_exit(*child, input.value_or(std::string_view{}));
    if (!finished) {
        return std::unexpected(RunFailure{RunFailure::Stage::Wait, finished.error()});
    }
    return std::move(*finished);
}

}  // namespace orv::platform
