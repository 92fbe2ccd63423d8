#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/platform/env.hpp>

// The environment of the library's git runs.
//
// The library's git runs act on the library's own repository, whatever the caller's environment
// holds: a git hook, an IDE terminal or a script under `git rebase -x` hands its own GIT_DIR,
// GIT_INDEX_FILE and friends to every program it starts, and git obeys them over "-C". Those are
// dropped, every run names its repository itself, and git speaks English, because the library
// takes decisions from git's words. What carries the user's transport, credentials, choice of
// configuration files and tracing is kept.
//
// And a run never waits for a person: no terminal prompt, no askpass program, no credential
// manager window, and ssh in batch mode unless the user chose an ssh command of their own. Keys,
// agents and credential helpers that answer without asking keep working.
namespace orv::git {

// The caller's variables no git run of the library sees, as patterns of LaunchSpec::removed_env
// (a trailing "*" matches every name with that beginning). The reason for each is beside it in
// git_env.cpp.
const std::vector<std::string>& dropped_caller_variables();

// What every run of the library sets: the C locale, so that git's messages are the English ones
// the library reads, and the `repository` pairs (repository_at), when the run names one.
EnvPairs own_run_env(const EnvPairs& repository);

// GIT_DIR (and GIT_WORK_TREE for a worktree) naming the repository at `dir` itself: the ".git"
// in `dir` when there is one (a worktree's link file or a repository's own directory), else `dir`
// as a bare repository. Git then never walks up from `dir` looking for one, so a damaged
// repository or worktree inside a user's repository fails instead of acting on the user's.
// Paths are made absolute, since "-C" changes git's directory before it reads them.
EnvPairs repository_at(const std::filesystem::path& dir);

// The ssh command set when the user has none: never ask, whatever ssh would otherwise ask.
inline constexpr std::string_view kBatchSshCommand = "ssh -o BatchMode=yes";

// What the user's git configuration says about ssh, as far as the rule below needs it.
struct ConfiguredSsh {
    bool command_set = false;  // core.sshCommand is set, or whether it is could not be told
    std::string command;       // its value, when set and read
    std::string variant;       // ssh.variant, when set
};

// Whether an ssh command is OpenSSH as git would run it, and may take "-o BatchMode=yes": the
// variant says "ssh", or says nothing (or "auto") and the command's program is named ssh
// (ssh.exe). Not when the command already speaks of BatchMode: that is the user's own choice.
bool takes_batch_mode(std::string_view command, std::string_view variant);

// The rule itself. `configured_ssh` answers what the user's git configuration says about ssh; it
// is asked only when the answer matters: for a run that talks to a remote, when GIT_SSH is not in
// `env` (GIT_SSH names a program and takes no options) and GIT_SSH_VARIANT does not settle it.
// A user's own OpenSSH command (GIT_SSH_COMMAND or core.sshCommand) is kept and gets BatchMode:
// with no terminal (none on Windows, where the run's console is hidden) it would otherwise wait
// for a passphrase or a host key until the run's limit.
EnvPairs no_prompt_env(const platform::EnvLookup& env, bool talks_to_remote,
                       const std::function<ConfiguredSsh()>& configured_ssh);

// Whether a git run with these arguments talks to a remote, and so may start ssh: its subcommand
// (the first argument after the leading options, "-C <dir>" and "-c <setting>" pairs included)
// is clone, fetch, ls-remote, pull or push.
bool talks_to_remote(std::span<const std::string> args);

// What run_git adds to the environment of a git child with these arguments to keep it from
// prompting. A configuration lookup, when one is needed, is a git run of its own on the same
// `repository`, given at most `limit`; when it uses all of that, the answer is TimedOut: no time
// is left for the run itself.
std::expected<EnvPairs, TimedOut> no_prompt_env_for(std::span<const std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    const EnvPairs& repository = {});

// Whether the ssh settings matter for the remote at `url`: anything but a local path, a file://
// URL or an http(s) URL. Those never start ssh unless the user's own url.<base>.insteadOf
// settings send them there, and then the user's ssh command and settings still apply, only
// without BatchMode added: with no terminal and no askpass program ssh still cannot ask anyone,
// and at worst (Windows, where ssh may wait on the run's hidden console) the run ends at its
// limit. A git:// URL, or any other, may be turned into an ssh one as well, and is asked about.
bool may_reach_over_ssh(std::string_view url);

// The ssh choice of the remote runs of one sync, settled once. While an object lives, every run
// that talks to a remote on its thread (fetch, push) takes the environment it settled instead of
// looking up the user's core.sshCommand again: the lookup is made at most once, in the repository
// at `dir`, with `limit`, and not at all where the remote is a local path (no ssh runs there;
// the transport is left as the user set it). `remote_url` is where the remote points, when known;
// unknown counts as a remote ssh may reach.
class SettledRemoteTransport {
  public:
    SettledRemoteTransport(const std::filesystem::path& dir,
                           std::optional<std::string_view> remote_url,
                           std::chrono::milliseconds limit);
    ~SettledRemoteTransport();
    SettledRemoteTransport(const SettledRemoteTransport&) = delete;
    SettledRemoteTransport& operator=(const SettledRemoteTransport&) = delete;

    // What a remote run gets (TimedOut when the lookup used up its limit, as for a single run).
    const std::expected<EnvPairs, TimedOut>& pairs() const { return pairs_; }

  private:
    std::expected<EnvPairs, TimedOut> pairs_;
    const SettledRemoteTransport* outer_;
};

}  // namespace orv::git
