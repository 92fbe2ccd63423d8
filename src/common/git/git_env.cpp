#include "common/git/git_env.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace orv::git {

namespace {

namespace fs = std::filesystem;

// Every caller variable a run of the library drops, in one place. Whatever is not named here is
// kept: PATH and HOME, the transport's (GIT_SSH, GIT_SSH_COMMAND, GIT_SSH_VARIANT, GIT_SSL_*,
// GIT_HTTP_*, GIT_PROXY_*, the proxy variables, SSH_AUTH_SOCK), the choice of configuration files
// (GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM: credentials, URL rewrites and the
// user's ssh command live there), GIT_EXEC_PATH, and tracing (GIT_TRACE*).
const std::vector<std::string> kDroppedCallerVariables = {
    // Which repository, work tree and index: git obeys these over "-C", so a caller's would make
    // the library's runs act on the caller's repository (its branches, its worktrees, its index).
    // (The names `git rev-parse --local-env-vars` lists, and the prefix git hands to hooks.)
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    // Which object store: a caller's would leave the library's repository without objects.
    // (A pre-receive hook's environment holds the quarantine's.)
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_QUARANTINE_PATH",
    // What history reads as, and which refs: grafts, replacements, a shallow file, a namespace.
    "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_NAMESPACE",
    // Configuration a caller added for its own runs ("git -c" passes it on this way, as do
    // scripts): it would reach the library's repository past its own settings.
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG_KEY_*",
    "GIT_CONFIG_VALUE_*",
    // Discovery: the library names its repository on every run and never discovers one.
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    // Who commits and when: these outrank the identity the library gives its commits (`git am`,
    // `git rebase -x` and scripts set them).
    "GIT_AUTHOR_NAME",
    "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",
    // The language of git's messages: the library decides from git's English words ("already
    // exists", "not found", ...). LANGUAGE outranks even LC_ALL in gettext unless the locale is
    // "C", which own_run_env sets.
    "LANGUAGE",
};

constexpr std::array<std::string_view, 5> kRemoteCommands = {"clone", "fetch", "ls-remote", "pull",
                                                             "push"};

bool is_set(const platform::EnvLookup& env, std::string_view name) {
    // Set but not valid text is still the user's choice: git would use it.
    const auto value = env(name);
    return value.has_value() || value.error() != platform::EnvError::NotPresent;
}

// Where the subcommand is: after "-C <dir>" and "-c <setting>" pairs and one-word options such as
// "--no-pager" or "--git-dir=<dir>". (The two-word "--git-dir <dir>" form is not told apart; the
// library never writes it.)
std::size_t subcommand_index(std::span<const std::string> args) {
    std::size_t index = 0;
    while (index < args.size() && args[index].starts_with("-")) {
        index += (args[index] == "-C" || args[index] == "-c") ? 2 : 1;
    }
    return index;
}

// Asks git itself, with the run's own leading options (its directory and any "-c" settings), so
// that every place the setting can come from counts: system, global, repository and worktree
// files, includes, and GIT_CONFIG_* in the environment.
std::expected<bool, GitError> user_ssh_command_configured(std::span<const std::string> args,
                                                          std::chrono::milliseconds limit,
                                                          const EnvPairs& repository) {
    const std::size_t subcommand = std::min(subcommand_index(args), args.size());
    std::vector<std::string> lookup(args.begin(), args.begin() + subcommand);
    lookup.insert(lookup.end(), {"config", "--get", "core.sshCommand"});
    const auto found = run_git_on(repository, lookup, std::nullopt, limit);
    if (found) {
        return true;
    }
    // "Not set" is exit status 1 with nothing on standard error. Any other failure leaves the
    // question open, and then the user's transport settings win: the rest of the environment
    // keeps the run from prompting either way.
    const auto* exit = std::get_if<NonZeroExit>(&found.error());
    if (exit != nullptr && base::trim(exit->stderr_text).empty()) {
        return false;
    }
    return std::unexpected(found.error());
}

// The settled choice of the innermost SettledRemoteTransport of this thread, if any.
thread_local const SettledRemoteTransport* settled_transport = nullptr;

// The first ':' comes before any '/' in an ssh URL of the scp-like form ("host:path"); a URL with a
// scheme has "://". Anything else is a path on this machine, as git reads it.
bool is_local_path(std::string_view url) {
    if (url.find("://") != std::string_view::npos) {
        return false;
    }
    const std::size_t colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

}  // namespace

EnvPairs no_prompt_env(const platform::EnvLookup& env, bool talks_to_remote,
                       const std::function<bool()>& ssh_command_configured) {
    // git: no terminal prompt; an empty GIT_ASKPASS wins over core.askPass and SSH_ASKPASS, and
    // empty means "run none". ssh: never an askpass program (it would run one, with no terminal,
    // as soon as DISPLAY is set). Git Credential Manager: fail rather than open a window.
    EnvPairs pairs = {
        {"GIT_TERMINAL_PROMPT", "0"},     {"GIT_ASKPASS", ""},          {"SSH_ASKPASS", ""},
        {"SSH_ASKPASS_REQUIRE", "never"}, {"GCM_INTERACTIVE", "never"},
    };
    // GIT_SSH_COMMAND outranks core.sshCommand and GIT_SSH in git, so it is set only where it
    // replaces nothing the user chose. Where the user has an ssh command of their own, ssh still
    // cannot ask: it has no terminal and no askpass program.
    if (talks_to_remote && !is_set(env, "GIT_SSH_COMMAND") && !is_set(env, "GIT_SSH") &&
        !ssh_command_configured()) {
        pairs.emplace_back("GIT_SSH_COMMAND", kBatchSshCommand);
    }
    return pairs;
}

const std::vector<std::string>& dropped_caller_variables() {
    return kDroppedCallerVariables;
}

EnvPairs own_run_env(const EnvPairs& repository) {
    EnvPairs pairs = {{"LC_ALL", "C"}};
    pairs.insert(pairs.end(), repository.begin(), repository.end());
    return pairs;
}

EnvPairs repository_at(const fs::path& dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) {
        absolute = dir;
    }
    const fs::path dot_git = absolute / ".git";
    if (platform::entry_exists(dot_git)) {
        return {{"GIT_DIR", platform::path_to_os_text(dot_git)},
                {"GIT_WORK_TREE", platform::path_to_os_text(absolute)}};
    }
    return {{"GIT_DIR", platform::path_to_os_text(absolute)}};
}

bool may_reach_over_ssh(std::string_view url) {
    return !is_local_path(url) && !url.starts_with("file://");
}

SettledRemoteTransport::SettledRemoteTransport(const fs::path& dir,
                                               std::optional<std::string_view> remote_url,
                                               std::chrono::milliseconds limit)
    : outer_(settled_transport) {
    const bool look_up = !remote_url || may_reach_over_ssh(*remote_url);
    bool out_of_time = false;
    EnvPairs pairs = no_prompt_env(platform::read_env, true, [&] {
        if (!look_up) {
            return true;  // no ssh runs: the transport is left as the user set it
        }
        const std::vector<std::string> lookup = {"config", "--get", "core.sshCommand"};
        const auto configured = run_git_in(dir, lookup, std::nullopt, limit);
        if (configured) {
            return true;
        }
        // As for a single run: "not set" is exit status 1 with nothing on standard error, and any
        // other failure leaves the user's transport settings as they are.
        const auto* exit = std::get_if<NonZeroExit>(&configured.error());
        if (exit != nullptr && base::trim(exit->stderr_text).empty()) {
            return false;
        }
        out_of_time = std::holds_alternative<TimedOut>(configured.error());
        return true;
    });
    if (out_of_time) {
        pairs_ = std::unexpected(TimedOut{});
    } else {
        pairs_ = std::move(pairs);
    }
    settled_transport = this;
}

SettledRemoteTransport::~SettledRemoteTransport() {
    settled_transport = outer_;
}

bool talks_to_remote(std::span<const std::string> args) {
    const std::size_t subcommand = subcommand_index(args);
    if (subcommand >= args.size()) {
        return false;
    }
    for (std::string_view command : kRemoteCommands) {
        if (args[subcommand] == command) {
            return true;
        }
    }
    return false;
}

// Why a lookup: nothing that passes options to ssh ranks below core.sshCommand in git
// (GIT_SSH names a program and takes no options), and GIT_SSH_COMMAND or "-c core.sshCommand"
// would replace the user's choice. So whether the user set it takes asking git. It is asked only
// for runs that talk to a remote (the library's fetch and push): one more short git run each,
// measured in bench/bench_git_env.cpp. Every local run (stash, rebase, commit, ...) pays only
// for the environment copy.
std::expected<EnvPairs, TimedOut> no_prompt_env_for(std::span<const std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    const EnvPairs& repository) {
    if (settled_transport != nullptr && talks_to_remote(args)) {
        return settled_transport->pairs();
    }
    bool out_of_time = false;
    EnvPairs pairs = no_prompt_env(platform::read_env, talks_to_remote(args), [&] {
        const auto configured = user_ssh_command_configured(args, limit, repository);
        out_of_time = !configured && std::holds_alternative<TimedOut>(configured.error());
        return configured.value_or(true);
    });
    if (out_of_time) {
        return std::unexpected(TimedOut{});
    }
    return pairs;
}

}  // namespace orv::git
