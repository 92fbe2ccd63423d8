#include "common/git/index_lock.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/identity.hpp"
#include "platform/process.hpp"

namespace orv::git {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = "orv-git-run";
// A marker written before runs carried their limit: the longest any run of the library gets.
constexpr std::chrono::milliseconds kLongestLimit{30000};
// File times are coarse (a clock tick, or whole seconds on some file systems): a lock the run
// made may carry a time a little before its marker's, or a little after its kill.
constexpr auto kEarlySlack = std::chrono::seconds(2);
constexpr auto kLateSlack = std::chrono::seconds(1);
// How long what a dead process started may outlive it: the reaper ends it at once, but on a busy
// machine "at once" can take a moment.
constexpr auto kReaperPatience = std::chrono::seconds(2);

std::optional<fs::file_time_type> modified_at(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional(time);
}

void remove_lock(const fs::path& lock, std::string_view why) {
    std::error_code ec;
    if (fs::remove(lock, ec) && !ec) {
        platform::write_stderr("tracked: removed index.lock left by " + std::string(why) + " at " +
                               platform::path_to_utf8_lossy(lock) + "\n");
    }
}

}  // namespace

std::optional<fs::path> git_dir_of(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dot_git, ec);
    if (fs::is_directory(status)) {
        return dot_git;
    }
    if (!fs::is_regular_file(status)) {
        return std::nullopt;
    }
    auto text = platform::read_regular_file(dot_git, 64 << 10);
    if (!text || !base::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    constexpr std::string_view kPrefix = "gitdir:";
    const std::string_view line = base::trim(*text);
    if (!line.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const fs::path named = platform::path_from_utf8(base::trim(line.substr(kPrefix.size())));
    return named.is_absolute() ? named : worktree / named;
}

std::expected<std::string, GitError> run_git_in_worktree(const fs::path& worktree,
                                                         std::span<const std::string> args,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::milliseconds limit) {
    const std::optional<fs::path> git_dir = git_dir_of(worktree);
    if (!git_dir) {
        return run_git_in(worktree, args, input, limit);
    }
    const fs::path lock = *git_dir / "index.lock";
    const auto before = modified_at(lock);
    RunMarker marker(*git_dir, limit);
    auto result = run_git_in(worktree, args, input, limit);
    if (!result && std::holds_alternative<TimedOut>(result.error())) {
        // A lock that was not there when the run started, or is not the one that was, is the
        // run's own. (A person's git that took the lock in the same moments would lose it; one
        // that held it before keeps it.)
        if (const auto after = modified_at(lock); after && after != before) {
            remove_lock(lock, "a git run ended at its time limit");
        }
    }
    return result;
}

std::expected<std::string, GitError> run_git_in_worktree(
    const fs::path& worktree, std::initializer_list<std::string_view> args,
    std::optional<std::string_view> input, std::chrono::milliseconds limit) {
    const std::vector<std::string> owned(args.begin(), args.end());
    return run_git_in_worktree(worktree, owned, input, limit);
}

RunMarker::RunMarker(const fs::path& dir, std::chrono::milliseconds limit)
    : file_(dir / kMarkerName) {
    // Third line: the reaper of this process's children, whose end a later look waits for.
    (void)platform::write_file(file_, platform::own_process_identity() + "\n" +
                                          std::to_string(limit.count()) + "\n" +
                                          platform::children_reaper_identity().value_or("") + "\n");
}

RunMarker::~RunMarker() {
    std::error_code ignored;
    fs::remove(file_, ignored);
}

std::optional<DeadRun> dead_run(const fs::path& dir) {
    const fs::path marker = dir / kMarkerName;
    const auto text = platform::read_regular_file(marker, 4096);
    const auto started = modified_at(marker);
    if (!text || !started) {
        return std::nullopt;
    }
    const std::vector<std::string_view> lines = base::split(*text, '\n');
    const std::string identity(base::trim(lines.empty() ? std::string_view() : lines[0]));
    const std::int64_t pid = std::strtoll(identity.c_str(), nullptr, 10);
    if (platform::running_process_identity(pid) == identity) {
        return std::nullopt;  // still running: its runs are its own business
    }
    // What the run started may still be at work for the moment the reaper takes to end it; once
    // the reaper is gone, it has ended all of it.
    if (lines.size() > 2) {
        const std::string reaper(base::trim(lines[2]));
        const std::int64_t reaper_pid = std::strtoll(reaper.c_str(), nullptr, 10);
        const auto patience = std::chrono::steady_clock::now() + kReaperPatience;
        while (!reaper.empty() && platform::running_process_identity(reaper_pid) == reaper &&
               std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::chrono::milliseconds limit = kLongestLimit;
    if (lines.size() > 1) {
        const std::string limit_text(base::trim(lines[1]));
        char* end = nullptr;
        const long long value = std::strtoll(limit_text.c_str(), &end, 10);
        if (!limit_text.empty() && *end == '\0' && value >= 0 && value <= kLongestLimit.count()) {
            limit = std::chrono::milliseconds(value);
        }
    }
    return DeadRun{*started, *started + limit};
}

void forget_dead_run(const fs::path& dir) {
    std::error_code ignored;
    fs::remove(dir / kMarkerName, ignored);
}

bool made_by(const DeadRun& run, const fs::path& lock) {
    const auto made = modified_at(lock);
    if (!made || *made < run.started - kEarlySlack || *made > run.ended_by + kLateSlack) {
        return false;
    }
    // The run's git may still hold it for a moment: it is ended by the reaper (see
    // platform/process.hpp) just after the library's process, which may have died only now.
    const auto patience = std::chrono::steady_clock::now() + kReaperPatience;
    while (platform::file_held_open(lock)) {
        if (std::chrono::steady_clock::now() >= patience) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool remove_lock_of_dead_run(const DeadRun& run, const fs::path& lock) {
    if (!platform::entry_exists(lock) || !made_by(run, lock)) {
        return false;
    }
    std::error_code ec;
    if (!fs::remove(lock, ec) || ec) {
        return false;
    }
    platform::write_stderr("tracked: removed " + platform::path_to_utf8_lossy(lock) +
                           " left by a git run whose process died\n");
    return true;
}

}  // namespace orv::git
