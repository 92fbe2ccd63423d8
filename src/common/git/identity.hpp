#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv::git {

// The identity of every commit the library makes: the bootstrap's root commit, every payload
// commit, and the stash and rebase commits of the sync. The address is under the reserved
// ".invalid" top-level domain, so it can never be a real person's mailbox.
inline constexpr std::string_view kCommitName = "orv-bootstrap";
inline constexpr std::string_view kCommitEmail = "orv-bootstrap@orv.invalid";

// "-c user.name=<name> -c user.email=<address>" followed by `args`: the identity for one git run
// that writes commits, set on its command line so that it is stored in no configuration file and
// works where the user never told git who they are.
inline std::vector<std::string> with_identity(std::initializer_list<std::string_view> args) {
    std::vector<std::string> full = {"-c", "user.name=" + std::string(kCommitName), "-c",
                                     "user.email=" + std::string(kCommitEmail)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace orv::git
