#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// How the library's git runs on its own repository differ from a person's git: who commits, and
// which of the user's settings they must not pick up.
namespace orv::git {

// The identity of every commit the library makes: the bootstrap's root commit, every payload
// commit, and the stash and rebase commits of the sync. The address is under the reserved
// ".invalid" top-level domain, so it can never be a real person's mailbox.
inline constexpr std::string_view kCommitName = "orv-bootstrap";
inline constexpr std::string_view kCommitEmail = "orv-bootstrap@orv.invalid";

// The "-c" settings of every git run on the library's own repository (run_git puts them in
// front of the command). The identity is set on the command line, so it is stored in no
// configuration file and works where the user never told git who they are. What of the user's
// own configuration could start a program inside a commit (signing, hooks, housekeeping, a file
// system monitor), refuse a payload path or change output the library reads is switched off: the
// repository is private to the library.
std::vector<std::string> own_repository_settings();

// "-c" settings, then `args`, for a git run that talks to a remote (fetch, push). The user's
// transport settings (credentials, URL rewrites, ssh command) stay; only the "ext::" transport,
// which runs a command named in the URL, is refused whatever the user's configuration allows, and
// a credential manager may not open a window.
std::vector<std::string> for_remote(std::initializer_list<std::string_view> args);

}  // namespace orv::git
