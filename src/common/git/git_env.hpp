#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../../platform/env.hpp"
#include "runner.hpp"

// The environment that keeps a git run of the library from ever waiting for a person: no
// terminal prompt, no askpass program, no credential manager window, and ssh in batch mode unless
// the user chose an ssh command of their own. Keys, agents and credential helpers that answer
// without asking keep working.
namespace orv::git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The ssh command set when the user has none: never ask, whatever ssh would otherwise ask.
inline constexpr std::string_view kBatchSshCommand = "ssh -o BatchMode=yes";

// The rule itself. `ssh_command_configured` answers whether the user's git configuration sets
// core.sshCommand; it is asked only when the answer matters: for a run that talks to a remote,
// when neither GIT_SSH_COMMAND nor GIT_SSH is in `env`.
EnvPairs no_prompt_env(const platform::EnvLookup& env, bool talks_to_remote,
                       const std::function<bool()>& ssh_command_configured);

// Whether a git run with these arguments talks to a remote, and so may start ssh: its subcommand
// (the first argument after the leading options, "-C <dir>" and "-c <setting>" pairs included)
// is clone, fetch, ls-remote, pull or push.
bool talks_to_remote(std::span<const std::string> args);

// What run_git adds to the environment of a git child with these arguments. A configuration
// lookup, when one is needed, is a git run of its own, given at most `limit`; when it uses all of
// that, the answer is TimedOut: no time is left for the run itself.
std::expected<EnvPairs, TimedOut> no_prompt_env_for(std::span<const std::string> args,
                                                    std::chrono::milliseconds limit);

}  // namespace orv::git
