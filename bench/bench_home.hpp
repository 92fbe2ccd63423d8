#pragma once

// Homes the benchmarks share: a project the process works in, a remote on disk, agents made in
// bulk, and the library's own git runs replayed as bare commands.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <orv/git/git_env.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/env.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/bootstrap.hpp>
#include "side_by_side.hpp"

namespace orv::bench {

namespace fs = std::filesystem;

// Sets the time of every file under `dir` back by an hour: a project whose last commit is older
// than the few seconds in which a change is not trusted to show in a file's time, as a project
// someone works in usually is.
inline void age_files(const fs::path& dir) {
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            fs::last_write_time(it->path(), an_hour_ago, ignored);
        }
    }
}

// A small repository with one commit, its files aged, as the project a process works in.
inline bool make_project(const fs::path& project) {
    fs::create_directories(project);
    const bool made = plain_git(project, {"init", "-q", "-b", "main"}) &&
                      plain_git(project, {"-c", "user.name=b", "-c", "user.email=b@b.invalid",
                                          "commit", "-q", "--allow-empty", "-m", "project"});
    age_files(project / ".git");
    return made;
}

inline bool make_bare_remote(const fs::path& remote) {
    return spawn_and_wait("git", {"init", "-q", "--bare", remote.string()});
}

inline bool enable_sync_to(const fs::path& remote) {
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote.string();
    return owlery::save_sync_settings(settings).has_value();
}

// The variables the library sets for a git run on the repository at `dir` with these arguments
// (git_env.hpp), for replaying that run. The remote in the benchmarks is a local path, where the
// library looks up no ssh command.
inline git::EnvPairs library_run_pairs(const fs::path& dir, const std::vector<std::string>& args) {
    git::EnvPairs pairs = git::own_run_env(git::repository_at(dir));
    const git::EnvPairs no_prompt =
        git::no_prompt_env(platform::read_env, git::talks_to_remote(args), [] {
            // As for a local remote: the transport is left as the user set it.
            return git::ConfiguredSsh{.command_set = true, .command = {}, .variant = {}};
        });
    pairs.insert(pairs.end(), no_prompt.begin(), no_prompt.end());
    return pairs;
}

inline std::vector<std::string> library_run_environment(const fs::path& dir,
                                                        const std::vector<std::string>& args) {
    return environment_with(library_run_pairs(dir, args));
}

// Runs as a git run of the library would be made (recorded from one), one after the other, in
// the environment the library would give them, but without the rest of the library: started
// bare (posix_spawn and waitpid, output to /dev/null), or, `through_launcher`, with the
// library's own launcher (platform::run_to_end: its fork and exec, both outputs read through
// pipes), which tells the launcher's share of the library's cost from the rest.
struct Replay {
    std::vector<std::vector<std::string>> runs;
    std::vector<std::vector<std::string>> environments;
    std::vector<platform::LaunchSpec> launches;
    bool through_launcher = false;

    Replay(std::vector<std::vector<std::string>> recorded, const fs::path& dir,
           bool launcher = false)
        : runs(std::move(recorded)), through_launcher(launcher) {
        for (const auto& run : runs) {
            environments.push_back(library_run_environment(dir, run));
            platform::LaunchSpec launch;
            launch.program = "git";
            launch.args = run;
            launch.removed_env = git::dropped_caller_variables();
            launch.extra_env = library_run_pairs(dir, run);
            launches.push_back(std::move(launch));
        }
    }
    bool operator()() const {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (through_launcher) {
                const auto ran = platform::run_to_end(launches[i]);
                if (!ran || !ran->status.success()) {
                    return false;
                }
            } else if (!spawn_and_wait("git", runs[i], &environments[i])) {
                return false;
            }
        }
        return true;
    }
};

inline std::string agent_id(std::size_t index) {
    std::string digits = std::to_string(index);
    return "agent-" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

// `count` agents beside those the home has, each with a commit of its own that origin also has
// (and, with `remote`, that the remote has), and a worktree, made as git would make them but in
// bulk: the commits and refs by one `git fast-import`, the worktrees' link files written directly.
// (A worktree here has no index: nothing reads the other agents' files.)
inline bool add_agents_in_bulk(std::size_t count, const fs::path* remote = nullptr) {
    if (!tracked::ensure_tracked_repo()) {
        return false;
    }
    const fs::path seed = owlery::seed_repo_dir();
    std::string stream;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = agent_id(i);
        const std::string message = "notes of " + id + "\n";
        stream += "commit refs/heads/a-" + id + "\nmark :" + std::to_string(i + 1) +
                  "\ncommitter orv-bench <bench@example.invalid> 1765000000 +0000\ndata " +
                  std::to_string(message.size()) + "\n" + message + "from refs/heads/main^0\n" +
                  "M 644 inline notes.md\ndata 6\nnotes\n\n";
        stream += "reset refs/remotes/origin/a-" + id + "\nfrom :" + std::to_string(i + 1) + "\n\n";
    }
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = {"-C", seed.string(), "fast-import", "--quiet"};
    const auto imported = platform::run_to_end(launch, stream);
    if (!imported || !imported->status.success()) {
        return false;
    }
    if (remote != nullptr && !plain_git(seed, {"push", "-q", remote->string(),
                                               "refs/heads/a-agent-*:refs/heads/a-agent-*"})) {
        return false;
    }
    const owlery::Layout layout = owlery::ensure_tracked_dir(owlery::home_layout());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = agent_id(i);
        const fs::path worktree = layout.agent(id);
        const fs::path admin = layout.worktree_record(id);
        fs::create_directories(worktree);
        fs::create_directories(admin);
        std::ofstream(worktree / ".git") << "gitdir: " << admin.string() << "\n";
        std::ofstream(admin / "HEAD") << "ref: refs/heads/" << owlery::agent_branch(id) << "\n";
        std::ofstream(admin / "commondir") << "../..\n";
        std::ofstream(admin / "gitdir") << (worktree / ".git").string() << "\n";
    }
    return true;
}

// The resident set of this process, in kB.
inline long resident_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

}  // namespace orv::bench
