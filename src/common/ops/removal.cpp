/*
 * Removes an agent by taking away its worktree and then either deleting its branch or writing a
 * marker ref that points at the branch's tip. remove_agent takes the agent's lock first,
 * classifies what lies in the agent's directory, and turns down the request before anything is
 * changed if work would be lost. Only then does it touch the directory, and the refs come last, so
 * a failed worktree removal leaves branch and marker as they were. forget_removal is the
 * counterpart that drops the marker again. Failures travel as a TrackedError, refusals as a
 * RemoveRefused, both inside RemoveError.
 */
#include <orv/ops/removal.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/git_view.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/layout.hpp>
#include <orv/tracked/locking.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Why = RemoveRefused::Why;

// A ref of the bare repository changed: a run that takes the ref's lock file.
std::expected<std::string, git::GitError> update_ref(const fs::path& seed,
                                                     std::vector<std::string> args) {
    return git::run_git({.place = git::Place::Bare,
                         .dir = seed,
                         .args = std::move(args),
                         .limit = git::limits::kLocalQuery,
                         .takes_locks = true});
}

std::unexpected<RemoveError> failed(tracked::TrackedError error) {
    return std::unexpected(RemoveError(std::move(error)));
}

// Converts to a TrackedError first, since RemoveError has no alternative for a git error.
std::unexpected<RemoveError> failed(const git::GitError& error) {
    return failed(tracked::tracked_error_from_git(error));
}

std::unexpected<RemoveError> refused(RemoveRefused refusal) {
    return std::unexpected(RemoveError(std::move(refusal)));
}

// What lies at agents/<id>.
enum class Place { Nothing, Link, OurWorktree, ForeignGit, Files, EmptyDirectory };

// Looks at the entry itself, not through a link: symlink_status reports a link to a directory as a
// link, so remove_agent refuses it instead of working on the target.
Place place_of(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return Place::Nothing;
    }
    if (status.type() == fs::file_type::symlink) {
        return Place::Link;
    }
    if (status.type() != fs::file_type::directory) {
        return Place::Files;
    }
    // Must come before the emptiness test, because a directory holding .git is not empty and would
    // otherwise count as Files.
    if (platform::entry_exists(dir / ".git")) {
        return tracked::worktree_admin_dir(dir) ? Place::OurWorktree : Place::ForeignGit;
    }
    // A directory that cannot be read counts as Files, which remove_agent refuses, and not as one
    // it may delete.
    return fs::is_empty(dir, ec) && !ec ? Place::EmptyDirectory : Place::Files;
}

// Has words just for the places that remove_agent refuses as NotAWorktree; the others give an
// empty string.
std::string place_words(Place place) {
    switch (place) {
        case Place::Link:
            return "is a symbolic link";
        case Place::ForeignGit:
            return "holds a .git of its own, not one of the tracked repository's";
        case Place::Files:
            return "holds files but is no worktree";
        case Place::Nothing:
        case Place::OurWorktree:
        case Place::EmptyDirectory:
            break;
    }
    return {};
}

// A failed run and an absent ref both give nullopt. The --end-of-options argument keeps git from
// reading the ref as an option.
std::optional<std::string> ref_target(const fs::path& seed, const std::string& ref) {
    auto found = run_view(git::Place::Bare, seed,
                          {"rev-parse", "--verify", "--quiet", "--end-of-options", ref});
    if (!found || found->empty()) {
        return std::nullopt;
    }
    return std::move(*found);
}

// The agent's commits (the repository's root commit is none of them) that origin's copy of its
// branch lacks, or all of them when there is no copy.
std::expected<std::size_t, git::GitError> unpushed_commits(
    const fs::path& seed, const std::string& tip, const std::optional<std::string>& remote) {
    // A commit without parents is left out by --min-parents=1. With root R and then A and B on the
    // branch, the count is 2 without a remote copy, and 1 when that copy stands at A.
    std::vector<std::string> args = {"rev-list", "--count", "--min-parents=1", tip};
    if (remote) {
        args.insert(args.end(), {"--not", *remote});
    }
    auto counted = run_view(git::Place::Bare, seed, args);
    if (!counted) {
        return std::unexpected(counted.error());
    }
    std::size_t count = 0;
    std::from_chars(counted->data(), counted->data() + counted->size(), count);
    return count;
}

}  // namespace

void forget_removal(std::string_view id) {
    const fs::path seed = owlery::layout_location().seed();
    const std::string marker = owlery::removed_agent_ref(id);
    // Read as files, without a git run, since an agent is added far more often than brought back.
    const bool loose = platform::entry_exists(seed / platform::path_from_utf8(marker));
    // Reads at most 64 MiB (64 << 20 bytes); a file that is absent or cannot be read counts as
    // holding no marker.
    const std::string packed =
        platform::read_regular_file(seed / "packed-refs", 64 << 20).value_or("");
    // A packed-refs line is a hash, a space and the ref name, so the space and newline around the
    // marker make the whole name match, not the start of a longer one.
    if (loose || packed.find(" " + marker + "\n") != std::string::npos) {
        (void)update_ref(seed, {"update-ref", "-d", marker});
    }
}

std::expected<AgentRemoved, RemoveError> remove_agent(std::string_view id_text,
                                                      const RemoveRequest& request,
                                                      const WorkProgress& progress) {
    auto checked = tracked::agent_id(id_text);
    if (!checked) {
        return failed(checked.error());
    }
    const std::string& id = checked->text();
    const owlery::Layout layout = owlery::home_layout();
    // Held until the function returns, so the status, the checks and the removal all happen under
    // one hold of the agent.
    auto lock = hold_agent(layout, *checked, progress);
    if (!lock) {
        return failed(lock.error());
    }
    if (auto links = tracked::check_layout_has_no_links(layout); !links) {
        return failed(links.error());
    }
    const fs::path seed = layout.seed();
    const fs::path dir = layout.agent(id);
    const std::string branch = "refs/heads/" + owlery::agent_branch(id);
    const std::string marker = owlery::removed_agent_ref(id);
    const bool has_repository = platform::exists_following_links(seed / "HEAD");
    // Without a HEAD file there is no repository to ask, so a default status stands in and the
    // directory is still examined.
    auto status = has_repository ? agent_status(id, StatusDepth::Refs)
                                 : std::expected<AgentStatus, tracked::TrackedError>(AgentStatus{});
    if (!status) {
        return failed(status.error());
    }
    const Place place = place_of(dir);
    const std::optional<std::string> tip =
        status->has_branch ? ref_target(seed, branch) : std::nullopt;
    // The marker counts only while it equals the branch's tip. If the marker is at X and the
    // branch has moved on to Y, the agent is not taken as removed and can be removed again, which
    // moves the marker to Y.
    const bool already_removed = tip && place == Place::Nothing && ref_target(seed, marker) == tip;
    // Repeating a plain removal is refused, but asking for delete_branch still gets through, so a
    // branch kept earlier can be deleted later.
    if ((place == Place::Nothing && !tip) || (already_removed && !request.delete_branch)) {
        return refused({.why = Why::NoSuchAgent});
    }
    // Force is not consulted here: it gives up the agent's own work, not things that are no
    // worktree of this repository.
    if (place == Place::Link || place == Place::ForeignGit || place == Place::Files) {
        return refused({.why = Why::NotAWorktree, .detail = place_words(place)});
    }
    if (place == Place::OurWorktree && !request.force) {
        // Ignored files are asked for too, because they vanish with the directory although git
        // status would not normally list them.
        auto files = worktree_files(id, /*with_ignored=*/true);
        if (!files) {
            return failed(files.error());
        }
        if (!files->empty() || !status->stash.empty()) {
            return refused({.why = Why::UncommittedWork,
                            .files = std::move(*files),
                            .stash_entries = status->stash.size()});
        }
    }
    if (request.delete_branch && tip && !request.force) {
        // This is the local record of origin's branch, so the comparison contacts no remote and is
        // as fresh as the last fetch or push.
        const auto remote = ref_target(seed, "refs/remotes/origin/" + owlery::agent_branch(id));
        auto unpushed = unpushed_commits(seed, *tip, remote);
        if (!unpushed) {
            return failed(unpushed.error());
        }
        if (*unpushed > 0) {
            return refused({.why = Why::UnpushedCommits,
                            .unpushed = *unpushed,
                            .ever_pushed = remote.has_value()});
        }
    }

    AgentRemoved removed;
    removed.branch_tip = tip;
    removed.stash_entries = status->stash.size();
    removed.salvage = status->salvage;
    if (place == Place::OurWorktree) {
        // Taken after the agent's lock and released at the end of this block, before the refs are
        // updated.
        auto repository = tracked::hold_repository();
        if (!repository) {
            return failed(repository.error());
        }
        const std::string from_seed = owlery::worktree_from_seed(owlery::WorktreeKind::Agent, id);
        // Twice: also a worktree that git keeps locked (an add cut off half-way marks it so).
        std::vector<std::string> args = {"worktree", "remove"};
        if (request.force) {
            args.insert(args.end(), {"--force", "--force"});
        }
        args.insert(args.end(), {"--", from_seed});
        auto gone = git::run_git({.place = git::Place::Bare,
                                  .dir = seed,
                                  .args = std::move(args),
                                  .limit = git::limits::kContent,
                                  .takes_locks = true});
        if (!gone) {
            return failed(gone.error());
        }
        removed.worktree_removed = true;
    } else if (place == Place::EmptyDirectory) {
        std::error_code ec;
        // Removes only an empty directory: a file that appeared since place_of looked makes this
        // fail, and the file survives.
        fs::remove(dir, ec);
        if (ec) {
            return failed(tracked::Io{base::io_error_from(ec)});
        }
        removed.worktree_removed = true;
    }
    if (!tip) {
        return removed;
    }
    // Given the tip it was checked at: a branch that moved meanwhile stays.
    if (request.delete_branch) {
        auto deleted = update_ref(seed, {"update-ref", "-d", branch, *tip});
        // The worktree may already be gone here, so unlike a refusal, this error does not mean
        // that nothing changed.
        if (!deleted) {
            return failed(deleted.error());
        }
        (void)update_ref(seed, {"update-ref", "-d", marker});
        removed.branch_deleted = true;
        return removed;
    }
    // Stores the same tip that a later call compares with the branch to recognise the agent as
    // removed.
    if (auto marked = update_ref(seed, {"update-ref", marker, *tip}); !marked) {
        return failed(marked.error());
    }
    return removed;
}

}  // namespace orv::ops
