#include <orv/tracked/bootstrap.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/run_marker.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/layout.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/migration.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/base/expected.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/git_env.hpp>
#include <orv/git/identity.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/run_marker.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/migration.hpp>

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed tree, identity, date and message: the root commit has the same id in every home.
constexpr std::string_view kRootMessage = "init: tracked seed";
constexpr std::string_view kRootDate = "1970-01-01T00:00:00Z";
using owlery::kMainRef;
using owlery::kSeedHeadText;
// Far above any packed-refs file the library's own branches make; a larger one is asked of git.
constexpr std::size_t kMaxPackedRefsBytes = 64 << 20;

// A bootstrap step in the bare repository. Each may take the repository's lock files (its
// configuration, a ref, HEAD), so the dead-run marker stands beside it.
git::GitRun step_run(const fs::path& bare, std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt, git::EnvPairs env = {}) {
    return {.place = git::Place::Bare,
            .dir = bare,
            .args = std::move(args),
            .input = std::move(input),
            .limit = git::limits::kBootstrapStep,
            .takes_locks = true,
            .env = std::move(env)};
}

std::expected<std::string, TrackedError> bootstrap_step(
    const fs::path& bare, std::vector<std::string> args,
    std::optional<std::string> input = std::nullopt) {
    return base::transform_error(git::run_git(step_run(bare, std::move(args), std::move(input))),
                                 git_failure);
}

// The root commit: its identity and dates travel in the environment of this one run (they would
// outrank the library's own identity settings anyway), so that its id is the same in every home.
std::expected<std::string, TrackedError> commit_root_tree(const fs::path& bare,
                                                          const std::string& tree) {
    git::EnvPairs root = {
        {"GIT_AUTHOR_NAME", std::string(git::kCommitName)},
        {"GIT_COMMITTER_NAME", std::string(git::kCommitName)},
        {"GIT_AUTHOR_EMAIL", std::string(git::kCommitEmail)},
        {"GIT_COMMITTER_EMAIL", std::string(git::kCommitEmail)},
        {"GIT_COMMITTER_DATE", std::string(kRootDate)},
        {"GIT_AUTHOR_DATE", std::string(kRootDate)},
    };
    return base::transform_error(
        git::run_git(step_run(bare, {"commit-tree", tree, "-m", std::string(kRootMessage)},
                              std::nullopt, std::move(root))),
        git_failure);
}

// The configuration, the root commit, main and HEAD. Each step is idempotent, so a bootstrap that
// was cut off half-way is finished by running them all again.
std::expected<void, TrackedError> configure_and_root(const fs::path& bare) {
    const std::vector<std::string> settings[] = {
        {"config", "gc.worktreePruneExpire", "never"},
        {"config", "core.autocrlf", "false"},
        {"config", "core.eol", "lf"},
        // Worktree paths under a home in a Windows user's profile leave little of the 260
        // characters Windows allows by default; git for Windows goes past them with this.
        {"config", "core.longpaths", "true"},
    };
    for (const auto& setting : settings) {
        if (auto set = bootstrap_step(bare, setting); !set) {
            return std::unexpected(set.error());
        }
    }
    // "-w": the empty tree is stored like any other object, so that the root commit's tree is
    // there for whoever checks the repository (git fsck). Its id is the same either way.
    const auto root = base::and_then(
        bootstrap_step(bare, {"hash-object", "-w", "-t", "tree", "--stdin"}, std::string()),
        [&](const std::string& tree) {
            return commit_root_tree(bare, std::string(base::trim(tree)));
        });
    if (!root) {
        return std::unexpected(root.error());
    }
    // Only made where there is none (the old value "" means "must not exist yet"): whatever led
    // here, a main that exists is never moved back to the root commit.
    if (auto made = bootstrap_step(bare, {"update-ref", std::string(kMainRef), *root, ""});
        !made && main_ref(bare) != MainRef::Present) {
        return std::unexpected(made.error());
    }
    return base::discard_value(
        bootstrap_step(bare, {"symbolic-ref", "HEAD", std::string(kMainRef)}));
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
    // On no repository yet, which init names itself; the marker beside it all the same (init
    // writes HEAD and the configuration).
    std::expected<std::string, git::GitError> made;
    {
        const git::RunMarker marker(bare, git::limits::kBootstrapStep);
        made = git::run_git({.place = git::Place::Creating,
                             .dir = bare,
                             .args = init,
                             .limit = git::limits::kBootstrapStep});
    }
    if (!made) {
        return std::unexpected(git_failure(made.error()));
    }
    return configure_and_root(bare);
}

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

// The lock files a run in the bare repository can leave when its process dies: those of the
// configuration, HEAD and the packed refs, of a branch it made, of a ref a pack of the refs was
// removing, and of a worktree it added.
std::vector<fs::path> bare_run_lock_candidates(const owlery::Layout& layout) {
    const fs::path bare = layout.seed();
    std::vector<fs::path> candidates = {bare / "config.lock", bare / "HEAD.lock",
                                        bare / "packed-refs.lock"};
    const auto add_locks_in = [&](const fs::path& dir) {
        for (const std::string& name : names_in(dir)) {
            if (name.ends_with(".lock")) {
                candidates.push_back(dir / name);
            }
        }
    };
    add_locks_in(bare / "refs" / "heads");
    add_locks_in(bare / "refs" / "remotes" / "origin");
    add_locks_in(bare / "refs");  // the stash's
    for (const std::string& record : names_in(layout.worktree_records())) {
        add_locks_in(layout.worktree_record(record));
    }
    return candidates;
}

// A bootstrap step, worktree add or prune whose process died: the locks it can have left go, so
// that the bootstrap can be finished and the add made again. The caller holds the repository's
// lock, so no run of the library's other writers is under way in the bare repository.
void clear_locks_of_dead_bare_run(const owlery::Layout& layout) {
    const fs::path bare = layout.seed();
    const auto run = git::dead_run(bare);
    if (!run) {
        return;
    }
    for (const fs::path& lock : bare_run_lock_candidates(layout)) {
        (void)git::remove_lock_of_dead_run(*run, lock);
    }
    git::forget_dead_run(bare);
}

// HEAD names main in the library's repository, always. Anything else is the trace of a bootstrap
// cut off before its last step (git's default branch is still named there) or damage.
bool head_names_main(const fs::path& bare) {
    const auto head = platform::read_regular_file(bare / "HEAD", 4096);
    return head && base::trim(*head) == kSeedHeadText;
}

// A bootstrap that was cut off is run again from `init --bare`, which a half-made repository
// needs and which changes nothing in a whole one. HEAD is written first: git refuses a
// repository whose HEAD it cannot read, so no git command could mend it.
std::expected<void, TrackedError> finish_bootstrap(const fs::path& bare) {
    if (!head_names_main(bare)) {
        // A link (git's HEAD of long ago) is replaced, never written through.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(bare / "HEAD", ec))) {
            fs::remove(bare / "HEAD", ec);
        }
        auto written =
            platform::replace_file_durably(bare / "HEAD", std::string(kSeedHeadText) + "\n");
        if (!written) {
            return std::unexpected(Io{written.error()});
        }
    }
    return bootstrap(bare);
}

bool names_main(std::string_view packed_line) {
    const std::size_t space = packed_line.find(' ');
    return space != std::string_view::npos && space > 0 && packed_line.front() != '#' &&
           packed_line.front() != '^' && base::trim(packed_line.substr(space + 1)) == kMainRef;
}

// Whether the listing of the entry can be trusted to say it is not there.
bool known_absent(const fs::path& path, bool& unknown) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        unknown = true;
    }
    return !fs::exists(status);
}

}  // namespace

MainRef main_ref(const fs::path& bare) {
    bool unknown = false;
    if (!known_absent(bare / platform::path_from_utf8(kMainRef), unknown)) {
        return MainRef::Present;
    }
    if (!unknown) {
        // git packs refs (its gc does it) into one file of "<id> <name>" lines.
        const auto packed = platform::read_regular_file(bare / "packed-refs", kMaxPackedRefsBytes);
        if (packed) {
            for (std::string_view line : base::split(*packed, '\n')) {
                if (names_main(line)) {
                    return MainRef::Present;
                }
            }
            return MainRef::Missing;
        }
        if (packed.error().code == std::errc::no_such_file_or_directory) {
            return MainRef::Missing;
        }
    }
    // The files cannot answer: git's own "no such ref" (exit 1, nothing on standard error) is
    // the only other definite answer. A failure to ask is none.
    const auto asked = git::run_git({.place = git::Place::Bare,
                                     .dir = bare,
                                     .args = {"rev-parse", "--verify", "-q", std::string(kMainRef)},
                                     .limit = git::limits::kBootstrapStep});
    if (asked) {
        return MainRef::Present;
    }
    const auto* refused = std::get_if<git::NonZeroExit>(&asked.error());
    return refused != nullptr && base::trim(refused->stderr_text).empty() ? MainRef::Missing
                                                                          : MainRef::Unknown;
}

// Whether `git worktree prune` has anything to do: a record under <bare>/worktrees/ whose worktree
// is gone, as git decides it: the ".git" its "gitdir" file names is not there. git names a record
// after its worktree's directory, so for a record named as an agent's or a project's directory
// that ".git" is looked at directly, without opening anything. Only another record (a worktree
// elsewhere, a name git had to number) has its "gitdir" file read; it is stale when that names a
// ".git" that is gone, or when there is no such file.
bool has_stale_worktree_record(const owlery::Layout& layout) {
    const std::set<std::string> agents = names_in(layout.agents());
    const std::set<std::string> projects = names_in(layout.projects());
    for (const std::string& record : names_in(layout.worktree_records())) {
        if (agents.contains(record) || projects.contains(record)) {
            const fs::path dir =
                layout.worktree(agents.contains(record) ? owlery::WorktreeKind::Agent
                                                        : owlery::WorktreeKind::Project,
                                record);
            if (!platform::entry_exists(dir / ".git")) {
                return true;
            }
            continue;
        }
        const fs::path admin = layout.worktree_record(record);
        const auto dot_git = git::read_linked_path(admin / "gitdir", "", admin);
        if (!dot_git || !platform::exists_following_links(*dot_git)) {
            return true;
        }
    }
    return false;
}

// The directories a stale record comes from, as their modification times ("<ns> <ns> <ns>"): a
// worktree deleted, or a record added or removed, changes one of them. The time is only a hint of
// change; what decides is the look of has_stale_worktree_record.
std::string layout_times(const owlery::Layout& layout) {
    std::string text;
    for (const fs::path& dir : {layout.agents(), layout.projects(), layout.worktree_records()}) {
        const auto modified = platform::modification_time(dir);
        text += std::to_string(modified ? modified->time_since_epoch().count() : 0) + " ";
    }
    return text;
}

void prune_worktree_records(const owlery::Layout& layout, bool look_anyway) {
    // What the last look found nothing stale in has not changed since: nothing to look at. This
    // keeps the check's cost flat however many agents the home holds.
    const fs::path checked = layout.worktree_check_record();
    const std::string before = layout_times(layout);
    if (!look_anyway && platform::read_regular_file(checked, 4096).value_or("") == before) {
        return;
    }
    // A prune beside another writer's worktree add could drop the record that add just made.
    auto lock = hold_repository(layout);
    if (!lock) {
        return;
    }
    if (has_stale_worktree_record(layout)) {
        (void)git::run_git({.place = git::Place::Bare,
                            .dir = layout.seed(),
                            .args = {"worktree", "prune"},
                            .limit = git::limits::kPrune,
                            .takes_locks = true});
    }
    (void)platform::write_file(checked, layout_times(layout));
}

std::expected<fs::path, TrackedError> ensure_tracked_repo() {
    return ensure_tracked_repo(owlery::home_layout());
}

std::expected<fs::path, TrackedError> ensure_tracked_repo(const owlery::Layout& layout) {
    // Before the tracked directory is made: through a linked psyches it would land in the link's
    // target.
    if (auto checked = check_layout_has_no_links(layout); !checked) {
        return std::unexpected(checked.error());
    }
    const fs::path bare_path = owlery::ensure_tracked_dir(layout).seed();
    bool existed = false;
    {
        // One bootstrap at a time: a second writer waits, then finds the repository made.
        auto lock = hold_repository(layout);
        if (!lock) {
            return std::unexpected(lock.error());
        }
        clear_locks_of_dead_bare_run(layout);
        existed = platform::exists_following_links(bare_path / "HEAD");
        if (!existed) {
            if (auto made = bootstrap(bare_path); !made) {
                return std::unexpected(made.error());
            }
        } else if (!head_names_main(bare_path) || main_ref(bare_path) == MainRef::Missing) {
            if (auto finished = finish_bootstrap(bare_path); !finished) {
                return std::unexpected(finished.error());
            }
        } else {
            prune_worktree_records(layout);
        }
    }
    // Outside the repository's lock: the migration takes agents' locks, which come first.
    (void)migrate_legacy_layout(/*orphan_recovery=*/existed);
    return bare_path;
}

}  // namespace orv::tracked
