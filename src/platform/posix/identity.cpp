#include <orv/platform/identity.hpp>

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <orv/platform/fs.hpp>

namespace orv::platform {

// "<pid>:<start time in clock ticks since boot>", from /proc/<pid>/stat: the start time is the
// 20th field after the command name, which may itself hold blanks and parentheses.
std::optional<std::string> running_process_identity(std::int64_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*stat).substr(name_end + 1);
    std::string_view field;
    for (int i = 0; i < 20; ++i) {
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        const std::size_t end = std::min(rest.size(), rest.find(' '));
        field = rest.substr(0, end);
        rest.remove_prefix(end);
        if (i == 0 && (field == "Z" || field == "X")) {
            return std::nullopt;  // a zombie has ended; only its entry is left
        }
    }
    return std::to_string(pid) + ":" + std::string(field);
}

std::string own_process_identity() {
    return running_process_identity(::getpid()).value_or(std::to_string(::getpid()));
}

}  // namespace orv::platform
