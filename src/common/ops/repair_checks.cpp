/*
 * Looks at single parts of a home (its settings file, its lock files, one worktree's index, the
 * object store) and appends the findings to the caller's RepairReport. Each finding goes through
 * add, so the report keeps the order in which the checks ran. Nothing is returned: a failure
 * either becomes the text of a StillWrong entry or ends the check without one. Only the object
 * check records a Fine entry; the others stay silent when they find nothing to report. Mending is
 * tried for three things: a missing empty root tree, sync members of the wrong type and a corrupt
 * index.
 */
#include <orv/ops/repair_checks.hpp>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/link_file.hpp>
#include <orv/git/refusal.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/lock.hpp>

namespace orv::ops::repair_checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const fs::path& path) {
    return platform::path_to_utf8_lossy(path);
}

// Joins the quoted names as prose: one name stands alone, two give "a" and "b", three give "a",
// "b" and "c". An empty list gives empty text.
std::string names_of(const std::vector<std::string>& members) {
    std::string text;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The test for the first name comes before the test for the last, so a lone name, which is
        // both, gets no " and " before it.
        text += (i == 0                    ? ""
                 : i + 1 == members.size() ? " and "
                                           : ", ") +
                std::string("\"") + members[i] + "\"";
    }
    return text;
}

// Dangling objects are left out because they are no damage: a branch that was moved or deleted
// leaves them behind.
std::expected<std::string, git::GitError> fsck(const fs::path& bare) {
    return git::run_git({.place = git::Place::Bare,
                         .dir = bare,
                         .args = {"fsck", "--connectivity-only", "--no-dangling", "--no-progress"},
                         .limit = git::limits::kFsck});
}

// Homes bootstrapped before the root commit's empty tree was written lack it, and git fsck says
// "missing tree" (git knows the empty tree without reading it, so only fsck tells). When fsck
// fails and the tree's file is not there, it is written (which changes no id) and fsck asked
// again.
bool stored_root_tree(RepairReport& report, const fs::path& bare) {
    // Empty standard input is the whole content of an empty tree, so both calls below name the
    // same object; only the one with -w stores it.
    const auto hash_empty_tree = [&](std::vector<std::string> args) {
        return git::run_git({.place = git::Place::Bare,
                             .dir = bare,
                             .args = std::move(args),
                             .input = std::string(),
                             .limit = git::limits::kLocalQuery});
    };
    // Git is asked for the id instead of having it fixed here, so it fits the hash format of this
    // repository.
    const auto tree = hash_empty_tree({"hash-object", "-t", "tree", "--stdin"});
    // A loose object lies in a directory named by the first two digits of its id, with the rest as
    // its file name: 12ab... is looked for at objects/12/ab.... The size test leaves at least one
    // character for that file name.
    if (!tree || tree->size() < 3 ||
        platform::entry_exists(bare / "objects" / tree->substr(0, 2) / tree->substr(2))) {
        // False tells check_objects that nothing changed, so it does not run the same fsck again
        // for this reason.
        return false;
    }
    if (!hash_empty_tree({"hash-object", "-w", "-t", "tree", "--stdin"})) {
        return false;
    }
    add(report, "root tree", CheckOutcome::Fixed,
        "the root commit's empty tree was not stored: written");
    return true;
}

}  // namespace

// Runs fsck up to three times: as things stand, after a missing root tree was written, and with
// the repository held. The first run that succeeds settles the outcome as Fine, and just one
// "objects" entry is added, after the "root tree" entry if there is one.
void check_objects(RepairReport& report, const fs::path& bare) {
    auto checked = fsck(bare);
    if (!checked && stored_root_tree(report, bare)) {
        checked = fsck(bare);
    }
    if (!checked) {
        // A writer at work (a repack moving objects into a pack, a ref moving on) can make a look
        // see what is not so: looked at again with the repository held, before a word is said.
        if (auto lock = tracked::hold_repository()) {
            // The lock lives until the end of this if, so the whole run is covered by it. When it
            // cannot be had, the earlier complaint stands.
            checked = fsck(bare);
        }
    }
    if (checked) {
        add(report, "objects", CheckOutcome::Fine,
            "every object reachable from the branches is there");
        return;
    }
    add(report, "objects", CheckOutcome::StillWrong,
        "git fsck --connectivity-only finds objects missing or broken",
        "run `git -C " + text_of(bare) +
            " fsck --connectivity-only` to see which; restore the repository from a backup, or "
            "fetch the branches that were synced back from the remote");
}

void add(RepairReport& report, std::string what, CheckOutcome outcome, std::string detail,
         std::string next_step) {
    // The braces fill RepairCheck by position. Its texts are all strings, so swapping two of them,
    // here or in the struct, would still compile.
    report.checks.push_back(
        RepairCheck{std::move(what), outcome, std::move(detail), std::move(next_step)});
}

// Adds at most one entry. Only a Readable file gets past the switch, first to the check of its
// owner and then to its damaged members, so a file of another owner is reported before any write
// is tried.
void check_settings_file(RepairReport& report, const owlery::Layout& layout) {
    const std::string where = text_of(layout.settings());
    const owlery::SettingsFileCheck found = owlery::inspect_sync_settings_file();
    // An unfinished sentence that each case completes, as in "; the sync is off until it is" + "
    // readable".
    const std::string off = "; the sync is off until it is";
    const std::string enable = "`orv sync enable URL` writes it anew";
    switch (found.state) {
        case owlery::SettingsFile::Missing:
        // With no file, or none of the sync's settings in it, there is nothing to mend or report.
        case owlery::SettingsFile::NoSyncRecord:
            return;
        case owlery::SettingsFile::Readable:
            break;
        case owlery::SettingsFile::Directory:
            add(report, where, CheckOutcome::StillWrong,
                "a directory stands where the settings file belongs" + off + " a file again",
                "move the directory aside (it may hold something of yours), then " + enable);
            return;
        case owlery::SettingsFile::NotAFile:
            add(report, where, CheckOutcome::StillWrong,
                "something other than a file (a FIFO, a device) stands there" + off +
                    " a file again",
                "remove it, then " + enable);
            return;
        case owlery::SettingsFile::Unreadable:
            add(report, where, CheckOutcome::StillWrong,
                "this user cannot read it (" + found.detail + ")" + off + " readable",
                "give it back to the home's owner and make it readable for them (as root: chown "
                "the owner of the home, then chmod 600)");
            return;
        case owlery::SettingsFile::TooLarge:
            add(report, where, CheckOutcome::StillWrong,
                "larger than the settings reader takes" + off + " smaller",
                "look at what it holds, and cut it down by hand");
            return;
        case owlery::SettingsFile::NotAnObject:
            add(report, where, CheckOutcome::StillWrong,
                "it is no JSON object (cut short, or written over)" + off + " readable",
                "mend it by hand if it holds other settings of yours; or " + enable +
                    " with only the sync's record");
            return;
        case owlery::SettingsFile::SyncNotARecord:
            add(report, where, CheckOutcome::StillWrong,
                "its \"sync\" member is no record (a number, a text, null)" + off + " one",
                enable + ", keeping the file's other members");
            return;
    }
    if (const auto owner = platform::foreign_owner(layout.settings())) {
        add(report, where, CheckOutcome::StillWrong,
            "it belongs to " + *owner +
                ", not to this user: every save of the sync's outcome fails",
            "give it back to the home's owner (as root: chown the owner of the home, then chmod "
            "600)");
        return;
    }
    // Damaged members do not stop the file from counting as Readable, so they are looked for
    // separately here.
    if (found.damaged.empty()) {
        return;
    }
    // The record is the user's, the damaged members stand for nothing: written right, the rest
    // as it is.
    if (auto written = owlery::update_stored_sync_settings([](owlery::SyncSettings&) {});
        !written) {
        add(report, where, CheckOutcome::StillWrong,
            names_of(found.damaged) +
                " of \"sync\" hold values of the wrong type, and it cannot "
                "be written: " +
                written.error().message(),
            "make it writable for this user, then run `orv repair` again");
        return;
    }
    // The callback above changes nothing: reading the record and saving it again is what replaces
    // the damaged values.
    add(report, where, CheckOutcome::Fixed,
        names_of(found.damaged) +
            " of \"sync\" held values of the wrong type: written as "
            "absent (a count as 0), the rest of the record as it was");
}

// The home's own lock files: a writer that cannot open one waits for nothing and fails. Taken
// and let go at once; one another writer holds is fine.
void check_home_locks(RepairReport& report, const owlery::Layout& layout) {
    // The settings lock lies in the home itself, outside the directory listed below, so it is
    // named here.
    std::vector<fs::path> locks = {layout.settings_lock()};
    std::error_code ec;
    // With the error code passed in, a locks directory that is missing or cannot be listed ends
    // the loop instead of throwing; the locks gathered so far are still checked.
    for (fs::directory_iterator it(layout.locks(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        locks.push_back(it->path());
    }
    for (const fs::path& lock : locks) {
        // The settings lock is in the list whether or not it exists, and a listed file may be gone
        // by now.
        if (!platform::entry_exists(lock)) {
            continue;
        }
        // With no time to wait, a lock held elsewhere comes back as timed_out, which counts as
        // fine; other errors are reported.
        auto taken = platform::lock_file(lock, 0ms);
        if (taken || taken.error().code == std::errc::timed_out) {
            continue;
        }
        add(report, text_of(lock), CheckOutcome::StillWrong,
            "this user cannot take it: " + taken.error().message(),
            "make it readable for this user, or remove it (it holds nothing), as its owner or "
            "as root");
    }
}

// Uses git status as a probe and goes on only when git refuses because the index is corrupt;
// another failure of status adds no entry.
void check_index(RepairReport& report, const std::string& id, const fs::path& worktree) {
    // Without optional locks, status does not write a refreshed index back, so the probe leaves
    // the index as it found it.
    const auto looked = git::run_git({.place = git::Place::Worktree,
                                      .dir = worktree,
                                      .args = {"--no-optional-locks", "status", "--porcelain"},
                                      .limit = git::limits::kLocalQuery});
    if (looked || git::refusal_of(looked.error()) != git::Refusal::IndexCorrupt) {
        return;
    }
    // std::get throws on another kind of error, so this relies on IndexCorrupt being given only
    // for a NonZeroExit.
    const std::string said =
        git::telling_line(std::get<git::NonZeroExit>(looked.error()).stderr_text)
            .value_or("index file corrupt");
    // A linked worktree keeps its index in its own git directory inside the repository, not beside
    // its files.
    const std::optional<fs::path> admin = git::git_dir_of(worktree);
    if (!admin) {
        return;
    }
    const fs::path index = *admin / "index";
    // The copy stays in the same directory, so the rename does not cross file systems, and the
    // time in its name tells the copies of separate repairs apart.
    const fs::path aside =
        *admin / ("index.corrupt-" + git::format_compact_utc(std::chrono::system_clock::now()));
    std::error_code ec;
    fs::rename(index, aside, ec);
    // A failed rename is wrapped as a GitError and read-tree is skipped, so both failures share
    // the report below. Without -u, read-tree fills the index and touches no file of the worktree.
    const auto rebuilt = ec ? std::expected<std::string, git::GitError>(
                                  std::unexpected(git::WaitFailed{base::io_error_from(ec)}))
                            : git::run_git({.place = git::Place::Worktree,
                                            .dir = worktree,
                                            .args = {"read-tree", "HEAD"},
                                            .limit = git::limits::kLocalQuery,
                                            .takes_locks = true});
    // If read-tree is what failed, the old index is already set aside, and the command in the next
    // step builds the new one.
    if (!rebuilt) {
        add(report, "index of " + id, CheckOutcome::StillWrong,
            "git cannot read it (" + said +
                "), and it could not be rebuilt: " + git::message(rebuilt.error()),
            "run `git -C " + text_of(worktree) + " read-tree HEAD` (the worktree's files stay)");
        return;
    }
    // An index equal to HEAD holds nothing staged: an edited file shows as modified, and one that
    // was newly added as untracked.
    add(report, "index of " + id, CheckOutcome::Fixed,
        "git could not read it (" + said + "): set aside as " + text_of(aside) +
            " and rebuilt from the agent's last commit; the worktree's files are as they were "
            "(what was staged shows as changed)");
}

}  // namespace orv::ops::repair_checks
