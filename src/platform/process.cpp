#include <orv/platform/process.hpp>

#include <algorithm>
#include <utility>

// What every backend builds the same way from its start_process and wait_for_exit.
namespace orv::platform {

namespace {

bool same_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

}  // namespace

bool is_removed_name(std::string_view name, const std::vector<std::string>& removed) {
    for (std::string_view pattern : removed) {
        if (pattern.ends_with('*')) {
            pattern.remove_suffix(1);
            if (name.size() >= pattern.size() &&
                same_name(name.substr(0, pattern.size()), pattern)) {
                return true;
            }
        } else if (same_name(name, pattern)) {
            return true;
        }
    }
    return false;
}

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
