#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orv/git/runner.hpp>

// Which of the user's own git settings reach the library's runs on its repository: an allowlist.
//
// The library's repository is its own. A run on it reads neither the user's system nor global
// configuration file (GIT_CONFIG_NOSYSTEM, GIT_CONFIG_GLOBAL set for the run), so no setting of
// the user's changes what a commit holds (commit.cleanup, core.commentChar, core.autocrlf, ...),
// starts a program, or sends a push elsewhere (a global remote.origin.pushurl). What a fetch or
// push needs to reach the user's remote as the user's own git would (credentials, URL rewrites,
// HTTP and proxy settings, the ssh command, trust in a repository another account owns) is read
// from the user's configuration, includes followed, and handed to those runs alone: the settings
// the table below names, and no other.
namespace orv::git {

// One entry of the allowlist: the keys it lets through, and why.
struct AllowedSetting {
    std::string_view section;     // lower case: "credential", "url", ...
    bool any_subsection = false;  // "http.<url>.proxy" as well as "http.proxy"
    std::string_view variable;    // lower case; empty: every variable of the section
    std::string_view reason;
};

// The allowlist itself, in one place (docs/design.md and the README copy it, with the reasons).
std::span<const AllowedSetting> allowed_user_settings();

// Whether a key as `git config --list` writes it (section and variable in lower case, a
// subsection as written) is on the allowlist.
bool is_allowed_user_setting(std::string_view key);

// One setting of the user's, as git listed it: a key without a value (git's "true") has the value
// "true", which is what git takes it for.
struct UserSetting {
    std::string key;
    std::string value;
    bool operator==(const UserSetting&) const = default;
};

// Reads the output of `git config --list --null --show-scope --show-origin --includes`: every
// setting of the system and global scopes (the user's own files and the files they include) on
// the allowlist, in git's order, and every file those settings came from.
struct ListedUserSettings {
    std::vector<UserSetting> allowed;
    std::vector<std::filesystem::path> files;
};
ListedUserSettings read_listed_settings(std::string_view listed);

// The configuration file text that holds the user's safe.directory values, in order.
std::string safe_directory_file_text(std::span<const UserSetting> settings);

// The variables that keep the user's configuration away from a run on the library's repository:
// no system file, and as global file the null device or, for a run that talks to a remote, the
// library's private file with the user's safe.directory values. A remote run also gets the user's
// allowed settings as configuration of its environment (GIT_CONFIG_COUNT and its pairs: private
// to the user, unlike a command line, and read by git's helpers too). Reading the user's files is
// a git run of its own, in the repository `repository` names, made once per process and again
// only when one of the files it read (or would read) changed; it shares the run's `limit`, and
// its failure (a file git cannot read) is the run's.
std::expected<EnvPairs, GitError> own_configuration_env(bool remote, const EnvPairs& repository,
                                                        std::chrono::milliseconds limit);

}  // namespace orv::git
