#include "common/git/identity.hpp"

#include "platform/fs.hpp"

namespace orv::git {

std::vector<std::string> own_repository_settings() {
    return {
        "-c",
        "user.name=" + std::string(kCommitName),
        "-c",
        "user.email=" + std::string(kCommitEmail),
        "-c",
        "commit.gpgSign=false",
        "-c",
        "tag.gpgSign=false",
        // A place that can hold no hook: the null device is not a directory.
        "-c",
        "core.hooksPath=" + platform::null_device_path(),
    };
}

std::vector<std::string> for_remote(std::initializer_list<std::string_view> args) {
    std::vector<std::string> full = {"-c", "protocol.ext.allow=never"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace orv::git
