#include <orv/git/git_env.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>

#include <orv/base/utf8.hpp>
#include <orv/platform/fs.hpp>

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
    // The templates `git init` copies into a new repository (hooks, an exclude file): the
    // library's repository starts from git's own.
    "GIT_TEMPLATE_DIR",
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

// The lookup of the user's ssh settings, in one git run: core.sshCommand and ssh.variant.
const std::vector<std::string> kSshSettingsLookup = {"config", "--get-regexp",
                                                     "^(core\\.sshcommand|ssh\\.variant)$"};

// Reads what the lookup printed ("<key> <value>" per line; the last value of a key wins, as in
// git). A failed lookup other than "nothing set" (exit status 1 with nothing on standard error)
// leaves the question open: the command counts as set, with no value, and the user's transport
// settings are left as they are. The rest of the environment keeps the run from prompting either
// way.
std::expected<ConfiguredSsh, GitError> read_ssh_settings(
    const std::expected<std::string, GitError>& found) {
    ConfiguredSsh configured;
    if (!found) {
        const auto* exit = std::get_if<NonZeroExit>(&found.error());
        if (exit != nullptr && base::trim(exit->stderr_text).empty()) {
            return configured;
        }
        return std::unexpected(found.error());
    }
    std::string_view rest = *found;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string value(space == std::string_view::npos ? std::string_view()
                                                                : line.substr(space + 1));
        if (key == "core.sshcommand") {
            configured.command_set = true;
            configured.command = value;
        } else if (key == "ssh.variant") {
            configured.variant = value;
        }
    }
    return configured;
}

// Asks git itself, with the run's own leading options (its directory and any "-c" settings), so
// that every place the settings can come from counts: system, global, repository and worktree
// files, includes, and GIT_CONFIG_* in the environment.
std::expected<ConfiguredSsh, GitError> user_ssh_settings(std::span<const std::string> args,
                                                         std::chrono::milliseconds limit,
                                                         const EnvPairs& repository) {
    const std::size_t subcommand = std::min(subcommand_index(args), args.size());
    std::vector<std::string> lookup(args.begin(), args.begin() + subcommand);
    lookup.insert(lookup.end(), kSshSettingsLookup.begin(), kSshSettingsLookup.end());
    // Outside: the run's own leading options are there already; its repository named as for it.
    return read_ssh_settings(run_git({.place = Place::Outside,
                                      .dir = {},
                                      .args = std::move(lookup),
                                      .input = {},
                                      .limit = limit,
                                      .takes_locks = false,
                                      .env = repository}));
}

// What stands for a lookup that could not answer: the transport is left as the user set it.
ConfiguredSsh unknown_ssh_settings() {
    return {.command_set = true, .command = {}, .variant = {}};
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// The program an ssh command starts, as git's own reading of it finds it: the first word, which
// may be quoted; its last path component, without ".exe", in lower case.
std::string program_name(std::string_view command) {
    command = base::trim(command);
    std::string_view word;
    if (!command.empty() && (command.front() == '"' || command.front() == '\'')) {
        const std::size_t close = command.find(command.front(), 1);
        word =
            command.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        word = command.substr(0, command.find_first_of(" \t"));
    }
    const std::size_t slash = word.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        word.remove_prefix(slash + 1);
    }
    std::string name = lower_ascii(word);
    if (name.ends_with(".exe")) {
        name.resize(name.size() - 4);
    }
    return name;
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

bool takes_batch_mode(std::string_view command, std::string_view variant) {
    if (lower_ascii(command).find("batchmode") != std::string::npos) {
        return false;
    }
    const std::string chosen = lower_ascii(base::trim(variant));
    if (chosen == "ssh") {
        return true;
    }
    if (!chosen.empty() && chosen != "auto") {
        return false;  // plink, putty, tortoiseplink, simple: not OpenSSH's options
    }
    return program_name(command) == "ssh";
}

EnvPairs no_prompt_env(const platform::EnvLookup& env, bool talks_to_remote,
                       const std::function<ConfiguredSsh()>& configured_ssh) {
    // git: no terminal prompt; an empty GIT_ASKPASS wins over core.askPass and SSH_ASKPASS, and
    // empty means "run none". ssh: never an askpass program (it would run one, with no terminal,
    // as soon as DISPLAY is set). Git Credential Manager: fail rather than open a window.
    EnvPairs pairs = {
        {"GIT_TERMINAL_PROMPT", "0"},     {"GIT_ASKPASS", ""},          {"SSH_ASKPASS", ""},
        {"SSH_ASKPASS_REQUIRE", "never"}, {"GCM_INTERACTIVE", "never"},
    };
    if (!talks_to_remote) {
        return pairs;
    }
    // GIT_SSH_COMMAND outranks core.sshCommand and GIT_SSH in git, so what is set there is the
    // user's command (kept, with BatchMode where it is OpenSSH) or, where the user chose nothing,
    // the library's. GIT_SSH_VARIANT outranks ssh.variant.
    const auto env_variant = env("GIT_SSH_VARIANT");
    const auto batch = [&](const std::string& command, std::string_view config_variant) {
        const std::string_view variant =
            env_variant ? std::string_view(*env_variant) : config_variant;
        if (takes_batch_mode(command, variant)) {
            pairs.emplace_back("GIT_SSH_COMMAND", command + " -o BatchMode=yes");
        }
    };
    if (is_set(env, "GIT_SSH_COMMAND")) {
        const auto command = env("GIT_SSH_COMMAND");
        if (command && !base::trim(*command).empty()) {
            batch(*command, {});
        }
        return pairs;
    }
    if (is_set(env, "GIT_SSH")) {
        return pairs;  // a program, which takes no options: left as the user set it
    }
    const ConfiguredSsh configured = configured_ssh();
    if (!configured.command_set) {
        pairs.emplace_back("GIT_SSH_COMMAND", kBatchSshCommand);
    } else if (!base::trim(configured.command).empty()) {
        batch(configured.command, configured.variant);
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
    // git picks the transport by the scheme as written, in lower case.
    for (std::string_view scheme : {"file://", "http://", "https://"}) {
        if (url.starts_with(scheme)) {
            return false;
        }
    }
    return !is_local_path(url);
}

SettledRemoteTransport::SettledRemoteTransport(const fs::path& dir,
                                               std::optional<std::string_view> remote_url,
                                               std::chrono::milliseconds limit)
    : outer_(settled_transport) {
    const bool look_up = !remote_url || may_reach_over_ssh(*remote_url);
    bool out_of_time = false;
    EnvPairs pairs = no_prompt_env(platform::read_env, true, [&] {
        if (!look_up) {
            return unknown_ssh_settings();  // no ssh runs: the transport is left as the user set it
        }
        const auto configured = read_ssh_settings(run_git({.place = Place::Worktree,
                                                           .dir = dir,
                                                           .args = kSshSettingsLookup,
                                                           .limit = limit,
                                                           .as_remote = true}));
        if (configured) {
            return *configured;
        }
        out_of_time = std::holds_alternative<TimedOut>(configured.error());
        return unknown_ssh_settings();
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
        const auto configured = user_ssh_settings(args, limit, repository);
        out_of_time = !configured && std::holds_alternative<TimedOut>(configured.error());
        return configured.value_or(unknown_ssh_settings());
    });
    if (out_of_time) {
        return std::unexpected(TimedOut{});
    }
    return pairs;
}

}  // namespace orv::git
