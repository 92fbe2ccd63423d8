#include "common/tracked/bootstrap.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "common/git/git_env.hpp"
#include "common/git/identity.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home.hpp"
#include "common/tracked/locking.hpp"
#include "common/tracked/migration.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStepLimit = 2000ms;
constexpr std::chrono::milliseconds kPruneLimit = 500ms;
// Fixed tree, identity, date and message: the root commit has the same id in every home.
constexpr std::string_view kRootMessage = "init: tracked seed";
constexpr std::string_view kRootDate = "1970-01-01T00:00:00Z";

// commit-tree runs outside the runner: its identity and dates travel in the environment of this
// one child, which the runner does not offer.
std::expected<std::string, TrackedError> commit_root_tree(const fs::path& bare,
                                                          const std::string& tree) {
    platform::LaunchSpec launch;
    launch.program = "git";
    // The library's own settings, as on every run on its repository: the user's signing program
    // must not run (or wait for a passphrase) on the root commit.
    launch.args = {"-C", platform::path_to_utf8_lossy(bare)};
    const std::vector<std::string> settings = git::own_repository_settings();
    launch.args.insert(launch.args.end(), settings.begin(), settings.end());
    launch.args.insert(launch.args.end(), {"commit-tree", tree, "-m", std::string(kRootMessage)});
    launch.input = platform::Stdio::Null;
    // The environment of every run on the library's repository, then the root's identity.
    launch.removed_env = git::dropped_caller_variables();
    launch.extra_env = git::own_run_env(git::repository_at(bare));
    launch.extra_env.insert(launch.extra_env.end(),
                            {
                                {"GIT_AUTHOR_NAME", std::string(git::kCommitName)},
                                {"GIT_COMMITTER_NAME", std::string(git::kCommitName)},
                                {"GIT_AUTHOR_EMAIL", std::string(git::kCommitEmail)},
                                {"GIT_COMMITTER_EMAIL", std::string(git::kCommitEmail)},
                                {"GIT_COMMITTER_DATE", std::string(kRootDate)},
                                {"GIT_AUTHOR_DATE", std::string(kRootDate)},
                            });
    auto run = platform::run_to_end(launch);
    if (!run) {
        return std::unexpected(Io{run.error().error});
    }
    if (!run->status.success()) {
        return std::unexpected(GitFailed{base::decode_utf8_lossy(run->err)});
    }
    return std::string(base::trim(base::decode_utf8_lossy(run->out)));
}

// The configuration, the root commit, main and HEAD. Each step is idempotent, so a bootstrap that
// was cut off half-way (a crash after `init --bare`) is finished by running them all again.
std::expected<void, TrackedError> configure_and_root(const fs::path& bare) {
    const std::initializer_list<std::string_view> settings[] = {
        {"config", "gc.worktreePruneExpire", "never"},
        {"config", "core.autocrlf", "false"},
        {"config", "core.eol", "lf"},
        // Worktree paths under a home in a Windows user's profile leave little of the 260
        // characters Windows allows by default; git for Windows goes past them with this.
        {"config", "core.longpaths", "true"},
    };
    for (const auto& setting : settings) {
        if (auto set = run_tracked_git(bare, setting, kStepLimit); !set) {
            return std::unexpected(set.error());
        }
    }
    const auto root = base::and_then(
        run_tracked_git(bare, {"hash-object", "-t", "tree", "--stdin"}, kStepLimit, ""),
        [&](const std::string& tree) {
            return commit_root_tree(bare, std::string(base::trim(tree)));
        });
    if (!root) {
        return std::unexpected(root.error());
    }
    return base::discard_value(base::and_then(
        run_tracked_git(bare, {"update-ref", "refs/heads/main", *root}, kStepLimit), [&](auto&&) {
            return run_tracked_git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"}, kStepLimit);
        }));
}

std::expected<void, TrackedError> bootstrap(const fs::path& bare) {
    std::error_code ec;
    fs::create_directories(bare, ec);
    if (ec) {
        return std::unexpected(Io{base::io_error_from(ec)});
    }
    // "--" keeps a home path that happens to begin with "-" from being read as an option.
    const std::vector<std::string> init = {"init", "--bare", "--",
                                           platform::path_to_utf8_lossy(bare)};
    if (auto made = git::run_git(init, std::nullopt, kStepLimit); !made) {
        return std::unexpected(git_failure(made.error()));
    }
    return configure_and_root(bare);
}

// Whether main exists: its loose ref file answers at no cost; only without one (packed refs, or
// a bootstrap cut off before update-ref) is git asked.
bool has_main(const fs::path& bare) {
    return platform::exists_following_links(bare / "refs" / "heads" / "main") ||
           git::run_git_in(bare, {"rev-parse", "--verify", "-q", "refs/heads/main^{commit}"},
                           std::nullopt, kStepLimit)
               .has_value();
}

}  // namespace

// The names in a directory (one listing, no look at the entries themselves).
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        names.insert(platform::path_to_os_text(it->path().filename()));
    }
    return names;
}

// Whether `git worktree prune` has anything to do: a record under <bare>/worktrees/ whose worktree
// is gone. git names a record after its worktree's directory, so a record whose name is that of an
// agent's or a project's directory is taken as live without opening anything: three directory
// listings, where the prune is a git run whose cost grows with the number of worktrees. Only
// another record (a worktree elsewhere, a name git had to number) has its "gitdir" file read: it is
// stale when that names a ".git" that is gone, or when there is no such file.
bool has_stale_worktree_record(const fs::path& bare) {
    const fs::path tracked = bare.parent_path();
    const std::set<std::string> agents = names_in(tracked / "agents");
    const std::set<std::string> projects = names_in(tracked / "projects");
    for (const std::string& record : names_in(bare / "worktrees")) {
        if (agents.contains(record) || projects.contains(record)) {
            continue;
        }
        const fs::path admin = bare / "worktrees" / record;
        const auto named = platform::read_regular_file(admin / "gitdir", 64 << 10);
        if (!named) {
            return true;
        }
        const fs::path dot_git = platform::path_from_utf8(base::trim(*named));
        if (!platform::exists_following_links(dot_git.is_absolute() ? dot_git : admin / dot_git)) {
            return true;
        }
    }
    return false;
}

// The directories a stale record comes from, as their modification times ("<ns> <ns> <ns>"): a
// worktree deleted, or a record added or removed, changes one of them. The time is only a hint of
// change; what decides is the look of has_stale_worktree_record.
std::string layout_times(const fs::path& bare) {
    std::string text;
    for (const fs::path& dir :
         {bare.parent_path() / "agents", bare.parent_path() / "projects", bare / "worktrees"}) {
        const auto modified = platform::modification_time(dir);
        text += std::to_string(modified ? modified->time_since_epoch().count() : 0) + " ";
    }
    return text;
}

void prune_worktree_records(const fs::path& bare) {
    // What the last look found nothing stale in has not changed since: nothing to look at. This
    // keeps the check's cost flat however many agents the home holds.
    const fs::path checked = bare / "orv-worktrees-checked";
    const std::string before = layout_times(bare);
    if (platform::read_regular_file(checked, 4096).value_or("") == before) {
        return;
    }
    // A prune beside another writer's worktree add could drop the record that add just made.
    auto lock = hold_repository();
    if (!lock) {
        return;
    }
    if (has_stale_worktree_record(bare)) {
        (void)git::run_git_in(bare, {"worktree", "prune"}, std::nullopt, kPruneLimit);
    }
    (void)platform::write_file(checked, layout_times(bare));
}

std::expected<fs::path, TrackedError> ensure_tracked_repo() {
    const fs::path bare_path = owlery::seed_repo_dir();
    bool existed = false;
    {
        // One bootstrap at a time: a second writer waits, then finds the repository made.
        auto lock = hold_repository();
        if (!lock) {
            return std::unexpected(lock.error());
        }
        existed = platform::exists_following_links(bare_path / "HEAD");
        if (!existed) {
            if (auto made = bootstrap(bare_path); !made) {
                return std::unexpected(made.error());
            }
        } else if (!has_main(bare_path)) {
            if (auto finished = configure_and_root(bare_path); !finished) {
                return std::unexpected(finished.error());
            }
        } else {
            prune_worktree_records(bare_path);
        }
    }
    // Outside the repository's lock: the migration takes agents' locks, which come first.
    (void)migrate_legacy_layout(/*orphan_recovery=*/existed);
    return bare_path;
}

}  // namespace orv::tracked
