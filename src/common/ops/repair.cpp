#include <orv/ops/repair.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/repair_checks.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/mend.hpp>
#include <orv/sync/stash.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/layout.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/migration.hpp>
#include <orv/tracked/worktree.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/lock.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/agents.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/lock.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/housekeeping.hpp>
#include <orv/sync/mend.hpp>
#include <orv/sync/stash.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/migration.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A git holds its lock files for moments; one held by nobody for longer was left behind.
constexpr auto kLeftBehindAge = 60s;

std::string text_of(const fs::path& path) {
    return platform::path_to_utf8_lossy(path);
}

using repair_checks::add;

bool holds_entries(const fs::path& dir) {
    std::error_code ec;
    return fs::directory_iterator(dir, ec) != fs::directory_iterator() && !ec;
}

AgentRepair repair_agent(const std::string& id,
                         const std::expected<tracked::AgentId, tracked::InvalidId>& checked,
                         const owlery::Layout& layout) {
    AgentRepair repair;
    repair.id = id;
    if (!checked) {
        repair.worktree = WorktreeRepair::Failed;
        repair.error = checked.error().message();
        return repair;
    }
    const fs::path worktree = layout.agent(id);
    const bool was_worktree = platform::exists_following_links(worktree / ".git");
    const bool held_files = !was_worktree && holds_entries(worktree);
    // git names a worktree's private directory after the worktree's directory.
    const fs::path lock = layout.worktree_record(id) / "index.lock";
    const bool had_lock = was_worktree && platform::exists_following_links(lock);

    auto ensured = tracked::ensure_agent_worktree(layout, *checked, owlery::load_sync_settings());
    if (!ensured) {
        repair.worktree = WorktreeRepair::Failed;
        repair.error = tracked::message(ensured.error());
        return repair;
    }
    repair.worktree = was_worktree ? WorktreeRepair::Present
                      : held_files ? WorktreeRepair::Salvaged
                                   : WorktreeRepair::Added;
    repair.cleared_stale_lock = had_lock && !platform::exists_following_links(lock);
    return repair;
}

// git itself: without it nothing else can be looked at.
bool check_git(RepairReport& report) {
    auto version = git::run_git({.args = {"--version"}, .limit = git::limits::kLocalQuery});
    if (version) {
        add(report, "git", CheckOutcome::Fine, *version);
        return true;
    }
    if (std::holds_alternative<git::SpawnFailed>(version.error())) {
        add(report, "git", CheckOutcome::StillWrong,
            "git cannot be started from the search path (PATH); nothing else could be checked",
            "install git, or add the directory that holds it to PATH, then run `orv repair` again");
    } else {
        add(report, "git", CheckOutcome::StillWrong,
            "`git --version` failed: " + git::message(version.error()),
            "run `git --version` to see what is wrong with this git");
    }
    return false;
}

// The lock files git can leave in the bare repository and in the worktrees' records.
std::vector<fs::path> repository_locks(const owlery::Layout& layout) {
    const fs::path bare = layout.seed();
    std::vector<fs::path> locks;
    const auto is_lock = [](const fs::path& file) { return file.extension() == ".lock"; };
    std::error_code ec;
    for (fs::directory_iterator it(bare, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (is_lock(it->path())) {
            locks.push_back(it->path());
        }
    }
    for (const char* tree : {"refs", "logs"}) {
        std::error_code walk;
        for (fs::recursive_directory_iterator it(bare / tree, walk);
             !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
            if (is_lock(it->path())) {
                locks.push_back(it->path());
            }
        }
    }
    std::error_code records;
    for (fs::directory_iterator record(layout.worktree_records(), records);
         !records && record != fs::directory_iterator(); record.increment(records)) {
        std::error_code inner;
        for (fs::directory_iterator it(record->path(), inner);
             !inner && it != fs::directory_iterator(); it.increment(inner)) {
            if (is_lock(it->path())) {
                locks.push_back(it->path());
            }
        }
    }
    return locks;
}

// What the repository looked like before the bootstrap and the worktree checks mended it without
// a word, so that the report can say what they did.
struct LockSeen {
    fs::path path;
    bool held = false;    // held open by a running program then
    bool future = false;  // dated in the future then (the worktree check dates it now)
};

struct Before {
    bool existed = false;
    std::optional<std::string> head;
    tracked::MainRef main = tracked::MainRef::Present;
    std::vector<LockSeen> locks;
};

Before look_before(const owlery::Layout& layout) {
    const fs::path bare = layout.seed();
    Before before;
    before.existed = platform::exists_following_links(bare / "HEAD");
    if (!before.existed) {
        return before;
    }
    const auto head = platform::read_regular_file(bare / "HEAD", 4096);
    before.head = head ? std::string(base::trim(*head)) : std::string("(unreadable)");
    before.main = tracked::main_ref(bare);
    const auto now = std::chrono::system_clock::now();
    for (fs::path& lock : repository_locks(layout)) {
        const bool held = platform::file_held_open(lock);
        const auto modified = platform::modification_time(lock);
        before.locks.push_back({std::move(lock), held, modified && *modified > now});
    }
    return before;
}

void report_what_the_bootstrap_mended(RepairReport& report, const Before& before,
                                      const fs::path& bare) {
    if (!before.existed) {
        return;
    }
    if (before.head != owlery::kSeedHeadText) {
        add(report, "HEAD", CheckOutcome::Fixed,
            "held \"" + before.head.value_or("") + "\"; set back to " +
                std::string(owlery::kMainRef));
    }
    if (before.main == tracked::MainRef::Missing) {
        add(report, "main", CheckOutcome::Fixed, "missing: made again at the root commit");
    }
    if (tracked::main_ref(bare) == tracked::MainRef::Unknown) {
        add(report, "main", CheckOutcome::StillWrong,
            "neither the ref files nor git can tell whether main exists",
            "run `git -C " + text_of(bare) + " rev-parse --verify " +
                std::string(owlery::kMainRef) + "` to see git's complaint");
    }
}

std::string age_text(std::chrono::system_clock::duration age) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " s";
}

// A lock file that was there before the checks and is there still. The caller holds the
// repository's lock, so no library writer of the repository is under way; one of an agent's own
// runs would hold its lock open.
void check_lock(RepairReport& report, const fs::path& lock) {
    const std::string where = text_of(lock);
    const auto modified = platform::modification_time(lock);
    std::error_code ec;
    const auto size = fs::file_size(lock, ec);
    if (!modified || ec) {
        return;  // gone meanwhile
    }
    if (platform::file_held_open(lock)) {
        add(report, where, CheckOutcome::Fine, "in use by a running program; left alone");
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const bool future = *modified > now;
    const bool old = !future && now - *modified > kLeftBehindAge;
    // A worktree's index.lock with content may be a person's git waiting for an editor (`git
    // commit` writes the new index first and keeps the lock closed meanwhile): only its owner can
    // tell.
    if (old && lock.filename() == "index.lock" && size > 0) {
        add(report, where, CheckOutcome::StillWrong,
            "an index a git wrote " + age_text(now - *modified) +
                " ago, held open by no program: it blocks every commit in that worktree",
            "if no git (or editor opened by `git commit`) works in that worktree, remove " + where);
        return;
    }
    if (!future && !old) {
        add(report, where, CheckOutcome::Fine,
            "made " + age_text(now - *modified) + " ago: left alone for now");
        return;
    }
    if (!fs::remove(lock, ec) || ec) {
        add(report, where, CheckOutcome::StillWrong,
            "left behind by a git that is gone, and cannot be removed: " + ec.message(),
            "remove " + where + " as a user who may");
        return;
    }
    add(report, where, CheckOutcome::Fixed,
        future
            ? "dated in the future and held by no program: removed"
            : "left behind " + age_text(now - *modified) + " ago and held by no program: removed");
}

// A lock that went during the checks, held by nobody before them, was removed by them: the
// worktree checks remove what a dead run left, and a stale index lock. One that was in use may
// simply have been let go.
void report_locks(RepairReport& report, const std::vector<LockSeen>& before) {
    for (const LockSeen& lock : before) {
        if (platform::entry_exists(lock.path) && lock.future && !lock.held &&
            lock.path.filename() == "index.lock") {
            // Its age cannot be told (a clock set back since it was made): the worktree check
            // dated it now, to age from here, and until it is old every commit of that worktree
            // fails. A person's `git commit` keeps it closed while an editor is open: only they
            // can tell.
            const std::string where = text_of(lock.path);
            add(report, where, CheckOutcome::StillWrong,
                "dated in the future and held by no program: it blocks every commit in that "
                "worktree until it is removed, by a person now or by orv once it is " +
                    age_text(kLeftBehindAge) + " old",
                "if no git (or editor opened by `git commit`) works in that worktree, remove " +
                    where);
        } else if (platform::entry_exists(lock.path)) {
            check_lock(report, lock.path);
        } else if (!lock.held) {
            add(report, text_of(lock.path), CheckOutcome::Fixed,
                "left by a git run that died, or stale: removed");
        }
    }
}

// Directories of the repository this user cannot write: git cannot add objects, refs or index
// files there (what a run as another user, root say, leaves behind).
void check_writable(RepairReport& report, const owlery::Layout& layout) {
    std::vector<fs::path> unwritable;
    const fs::path bare = layout.seed();
    const fs::path tracked = layout.tracked();
    for (const fs::path& dir : {tracked, bare, layout.locks(), layout.agents()}) {
        if (platform::exists_following_links(dir) && !platform::can_write(dir)) {
            unwritable.push_back(dir);
        }
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bare, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind) && !platform::can_write(it->path())) {
            unwritable.push_back(it->path());
        }
    }
    if (unwritable.empty()) {
        return;
    }
    add(report, text_of(tracked), CheckOutcome::StillWrong,
        std::to_string(unwritable.size()) + " directories this user cannot write, " +
            text_of(unwritable.front()) + " first: git cannot store commits there",
        "give the tracked directory back to the user the agents run as (as root: chown -R "
        "<user> " +
            text_of(tracked) + ")");
}

// What an earlier run left half-way in the worktree (a move of the branch, a replay's scratch
// worktree, a rebase, a detached HEAD) is mended as the agent's next commit would mend it; what
// cannot be is reported, with where to look.
void mend_leftovers(RepairReport& report, const std::string& id, const fs::path& worktree) {
    const std::string branch = owlery::agent_branch(id);
    const sync::Mended mended = sync::mend_worktree(branch, worktree, /*put_stash_back=*/false);
    for (std::uint32_t i = 0; i < mended.ended_rebases; ++i) {
        sync::record_aborted_rebase();
    }
    const std::string what = "worktree of " + id;
    for (const std::string& done : mended.done) {
        add(report, what, CheckOutcome::Fixed, done);
    }
    for (const std::string& wrong : mended.still_wrong) {
        add(report, what, CheckOutcome::StillWrong, wrong,
            "`git -C " + text_of(worktree) + " status` shows where HEAD and the index are; put " +
                "HEAD back on " + branch + " with the commits it has (`git -C " +
                text_of(worktree) + " switch " + branch + "` after bringing them over with " +
                "`git cherry-pick`), then run `orv repair` again");
    }
}

// An index git cannot read fails every commit of the agent, the worktree check's included.
void mend_index(RepairReport& report, const owlery::Layout& layout,
                const tracked::AgentId& checked) {
    const fs::path worktree = layout.agent(checked.text());
    if (!platform::exists_following_links(worktree / ".git")) {
        return;
    }
    if (auto lock = tracked::hold_worktree(layout, owlery::WorktreeKind::Agent, checked)) {
        repair_checks::check_index(report, checked.text(), worktree);
    }
}

// What the stash still holds of each agent's drafts (a sync that was killed, or whose entry
// could not go back) is put back now by the sync's own rules; what cannot be is reported. The
// leftovers of earlier runs are mended first, under the same lock.
void restore_stashed_drafts(RepairReport& report, const owlery::Layout& layout,
                            const tracked::AgentId& checked) {
    const std::string& id = checked.text();
    const fs::path worktree = layout.agent(id);
    if (!platform::exists_following_links(worktree / ".git")) {
        return;
    }
    auto lock = tracked::hold_worktree(layout, owlery::WorktreeKind::Agent, checked);
    if (!lock) {
        add(report, "stash of " + id, CheckOutcome::StillWrong, tracked::message(lock.error()),
            "run `orv repair` again once the agent's writer is done");
        return;
    }
    mend_leftovers(report, id, worktree);
    for (const sync::StashEntry& entry :
         sync::leftover_entries(worktree, owlery::agent_branch(id))) {
        if (sync::restore_entry(worktree, entry)) {
            add(report, "stash of " + id, CheckOutcome::Fixed,
                "entry " + entry.commit + " put back into " + text_of(worktree));
            continue;
        }
        add(report, "stash of " + id, CheckOutcome::StillWrong,
            "entry " + entry.commit + " holds files of " + id +
                " that differ from those in its worktree now",
            "compare with `git -C " + text_of(worktree) + " stash show --include-untracked -p " +
                entry.commit +
                "`, keep what you need, then drop it (`git stash list` names it stash@{n})");
    }
}

}  // namespace

bool RepairReport::still_broken() const {
    return migration_error.has_value() ||
           std::any_of(checks.begin(), checks.end(),
                       [](const RepairCheck& check) {
                           return check.outcome == CheckOutcome::StillWrong;
                       }) ||
           std::any_of(agents.begin(), agents.end(), [](const AgentRepair& agent) {
               return agent.worktree == WorktreeRepair::Failed;
           });
}

std::expected<RepairReport, tracked::TrackedError> repair_home() {
    // Before anything is made: the tracked directory, the migration's lock and the bootstrap's
    // objects would all be written through a link.
    if (auto checked = tracked::check_layout_has_no_links(owlery::home_layout()); !checked) {
        return std::unexpected(checked.error());
    }
    const owlery::Layout layout = owlery::ensure_tracked_dir(owlery::home_layout());
    RepairReport report;
    report.repository = layout.seed();
    const fs::path& bare = report.repository;
    if (!check_git(report)) {
        return report;
    }
    const Before before = look_before(layout);
    const bool objects_gone = before.existed && !fs::is_directory(bare / "objects");
    if (objects_gone) {
        add(report, "objects", CheckOutcome::StillWrong,
            text_of(bare / "objects") + " is gone: the repository has lost every commit",
            "restore it from a backup; or move " + text_of(bare.parent_path()) +
                " aside and run `orv repair` to start a new repository (the agents' files stay in "
                "the moved copy)");
    }
    // The migration first, and on its own: run inside the bootstrap it would answer to nobody.
    // It bootstraps the repository itself when it finds anything to bring over.
    if (auto migrated = tracked::migrate_legacy_layout(/*orphan_recovery=*/before.existed)) {
        report.migrated = *migrated;
    } else {
        report.migration_error = tracked::message(migrated.error());
    }
    if (auto repository = tracked::ensure_tracked_repo(layout); !repository) {
        add(report, "repository", CheckOutcome::StillWrong,
            "cannot be brought up: " + tracked::message(repository.error()),
            "run `git -C " + text_of(bare) + " status` to see git's complaint");
        return report;
    }
    // The repository's housekeeping, which no commit runs: a person asked for upkeep. (It only
    // packs and prunes what git's own thresholds call for; a failure leaves things as they were.)
    (void)sync::housekeep();
    report.bootstrapped = !before.existed;
    report_what_the_bootstrap_mended(report, before, bare);
    for (const KnownAgent& known : known_agents()) {
        // An agent known only by a salvage directory has nothing to check; its status shows it.
        // One whose worktree `orv agent remove` took stays removed: its branch is its history.
        if ((known.has_directory || known.has_branch) && !known.removed) {
            const auto checked = tracked::agent_id(known.id);
            if (checked) {
                mend_index(report, layout, *checked);
            }
            report.agents.push_back(repair_agent(known.id, checked, layout));
            if (checked) {
                restore_stashed_drafts(report, layout, *checked);
            }
        }
    }
    {
        auto lock = tracked::hold_repository(layout);
        if (!lock) {
            return std::unexpected(lock.error());
        }
        report_locks(report, before.locks);
    }
    // Outside the lock: fsck only reads, and may take long on a large repository.
    if (!objects_gone) {
        repair_checks::check_objects(report, bare);
    }
    repair_checks::check_home_locks(report, layout);
    repair_checks::check_settings_file(report, layout);
    check_writable(report, layout);
    return report;
}

}  // namespace orv::ops
