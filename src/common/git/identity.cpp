#include <orv/git/identity.hpp>

#include <utility>

#include <orv/platform/fs.hpp>

namespace orv::git {

std::vector<std::string> own_repository_settings() {
    const std::string name(kCommitName);
    const std::string email(kCommitEmail);
    const std::string null_device = platform::null_device_path();
    std::vector<std::string> settings;
    const auto set = [&](std::string setting) {
        settings.push_back("-c");
        settings.push_back(std::move(setting));
    };
    // Who commits. author.* and committer.* outrank user.* in git, so a user's own would reach
    // the library's commits otherwise.
    set("user.name=" + name);
    set("user.email=" + email);
    set("author.name=" + name);
    set("author.email=" + email);
    set("committer.name=" + name);
    set("committer.email=" + email);
    // No signing program and no hook: either may wait (for a passphrase, say) and end every
    // commit, checkout, ref update or push at its time limit. A place that can hold no hook: the
    // null device is not a directory.
    set("commit.gpgSign=false");
    set("tag.gpgSign=false");
    set("push.gpgSign=false");
    set("core.hooksPath=" + null_device);
    // Nothing starts inside a commit that the commit's time limit did not ask for: automatic
    // housekeeping (which Windows builds of git cannot detach, so it runs inside the limit) and a
    // file-system monitor (a program of the user's, started on every look at the worktree). The
    // library does its own housekeeping where it costs no commit (housekeeping.hpp).
    set("gc.auto=0");
    set("maintenance.auto=false");
    set("core.fsmonitor=false");
    // The user's global ignore and attributes files would refuse a payload path ("paths are
    // ignored") or run a filter program of theirs on it.
    set("core.excludesFile=" + null_device);
    set("core.attributesFile=" + null_device);
    // Output the library reads: no colour codes, no signature lines in front of a log.
    set("color.ui=false");
    set("log.showSignature=false");
    return settings;
}

std::vector<std::string> for_remote(std::initializer_list<std::string_view> args) {
    // A credential manager that honours it fails instead of opening a window nobody answers.
    std::vector<std::string> full = {"-c", "protocol.ext.allow=never", "-c",
                                     "credential.interactive=never"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace orv::git
