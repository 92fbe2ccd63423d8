#include "common/git/index_lock.hpp"

#include <system_error>
#include <vector>

#include "base/console.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::git {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = "orv-git-run";

std::optional<fs::file_time_type> modified_at(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional(time);
}

void remove_lock(const fs::path& lock, std::string_view why) {
    std::error_code ec;
    if (fs::remove(lock, ec) && !ec) {
        base::write_stderr("tracked: removed index.lock left by " + std::string(why) + " at " +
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
    const fs::path marker = *git_dir / kMarkerName;
    const auto before = modified_at(lock);
    (void)platform::write_file(marker, platform::own_process_identity() + "\n");
    auto result = run_git_in(worktree, args, input, limit);
    if (!result && std::holds_alternative<TimedOut>(result.error())) {
        // A lock that was not there when the run started, or is not the one that was, is the
        // run's own. (A person's git that took the lock in the same moments would lose it; one
        // that held it before keeps it.)
        if (const auto after = modified_at(lock); after && after != before) {
            remove_lock(lock, "a git run ended at its time limit");
        }
    }
    std::error_code ignored;
    fs::remove(marker, ignored);
    return result;
}

std::expected<std::string, GitError> run_git_in_worktree(
    const fs::path& worktree, std::initializer_list<std::string_view> args,
    std::optional<std::string_view> input, std::chrono::milliseconds limit) {
    const std::vector<std::string> owned(args.begin(), args.end());
    return run_git_in_worktree(worktree, owned, input, limit);
}

bool last_run_died(const fs::path& git_dir) {
    const auto named = platform::read_regular_file(git_dir / kMarkerName, 4096);
    if (!named) {
        return false;
    }
    const std::string identity(base::trim(*named));
    const std::int64_t pid = std::strtoll(identity.c_str(), nullptr, 10);
    return platform::running_process_identity(pid) != identity;
}

void forget_last_run(const fs::path& git_dir) {
    std::error_code ignored;
    fs::remove(git_dir / kMarkerName, ignored);
}

}  // namespace orv::git
