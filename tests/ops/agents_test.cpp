/*
 * Checks how the state of agents is read back from a home: which ids count as agents, and what a
 * status tells of worktree, branch, stash, sync and salvage. Most tests build real worktrees
 * through the fixture's helpers, disturb them with plain file writes or direct git runs, and
 * compare what known_agents, has_agent, agent_status or all_agent_status then report. The way a
 * commit is made matters: the commit helper goes through the payload code, which also syncs once
 * sync is enabled, while a raw git commit stays local. Two tests need no home, as they only feed
 * strings to the parsers of stash subjects and salvage directory names.
 */
#include <orv/ops/agents.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_text;

// Every test gets a home of its own through home_. Helpers that return a value use EXPECT, because
// gtest's ASSERT can only return from a void function; on failure they hand back an empty value so
// the test can go on to its other checks.
class AgentsTest : public ::testing::Test {
  protected:
    // The error is read only when the check fails, since gtest evaluates the streamed part only
    // then; that is why asking for error() is fine here.
    fs::path ensure(std::string_view id) {
        auto worktree = tracked::ensure_agent_worktree(id);
        EXPECT_TRUE(worktree.has_value()) << tracked::debug(worktree.error());
        return worktree.value_or(fs::path());
    }
    // The file's content is the message plus a newline, so a second commit of the same file needs
    // another message to change anything. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void commit(std::string_view id, const std::string& file, const std::string& message) {
        write_text(owlery::agent_worktree_dir(id) / file, message + "\n");
        auto committed = tracked::commit_agent_payload(id, std::vector<std::string>{file}, message);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    }
    AgentStatus status(std::string_view id) {
        auto found = agent_status(id);
        EXPECT_TRUE(found.has_value());
        return found.value_or(AgentStatus{});
    }
    // The file is new, so without --include-untracked git would find nothing to stash. A stash
    // entry is itself made of commits, hence the test identity.
    void stash_in(const fs::path& worktree, const std::string& file) {
        write_text(worktree / file, "unfinished\n");
        ASSERT_TRUE(
            git_ok(worktree, with_test_identity({"stash", "push", "-q", "--include-untracked"})));
    }
    fs::path agents_dir() const { return owlery::tracked_dir() / "agents"; }

    TestHome home_;
};

TEST(AgentNamesTest, StashSubjectNamesTheBranchItWasMadeOn) {
    struct Case {
        std::string subject;
        std::optional<std::string> branch;
    };
    // Git writes "WIP on" for a stash without a message and "On" for one with a message, each
    // followed by the branch and a colon. A detached HEAD, an empty name or a subject of another
    // form gives no branch.
    const std::vector<Case> cases = {
        {"WIP on a-quill: 1a2b3c4 notes", "a-quill"},
        {"On a-bob: my message", "a-bob"},
        {"WIP on (no branch): 1a2b3c4 notes", std::nullopt},
        {"WIP on : nothing", std::nullopt},
        {"autostash", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stash_subject_branch(c.subject), c.branch) << c.subject;
    }
}

TEST(AgentNamesTest, SalvageDirectoryNameGivesItsOwner) {
    struct Case {
        std::string name;
        std::optional<std::string> owner;
    };
    // A name counts only as a valid id, then ".salvage-", then 8 digits, a T and 6 digits. In
    // "2026121T4112219" the total length is right (15), but the T comes one place too early, so
    // position is checked and not just length.
    const std::vector<Case> cases = {
        {"quill.salvage-20261214T112219", "quill"},
        {"a-b_c.salvage-20261214T112219", "a-b_c"},
        {"quill.salvage-2026121T4112219", std::nullopt},
        {"quill.salvage-20261214T11221", std::nullopt},
        {"quill.salvage-20261214x112219", std::nullopt},
        {"bad id.salvage-20261214T112219", std::nullopt},
        {".salvage-20261214T112219", std::nullopt},
        {"quill", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(salvage_dir_owner(c.name), c.owner) << c.name;
    }
}

TEST_F(AgentsTest, KnownAgentsFromDirectoriesBranchesAndSalvage) {
    ensure("quill");
    ensure("bob");
    // Only the directory goes; the branch a-bob stays in the repository, and that alone keeps bob
    // in the list.
    fs::remove_all(owlery::agent_worktree_dir("bob"));
    fs::create_directories(agents_dir() / "cara");
    fs::create_directories(agents_dir() / "bad.name");
    fs::create_directories(agents_dir() / "zed.salvage-20261214T112219");
    write_text(agents_dir() / "zed.salvage-20261214T112219" / "left.md", "left\n");
    // An empty salvage directory holds nothing to recover, so "emptied" must not show up, unlike
    // zed, whose directory has a file in it.
    fs::create_directories(agents_dir() / "emptied.salvage-20261214T112219");

    // The flags stand for a directory, a worktree in it, a branch and salvage, in that order. The
    // list is sorted by id, and bad.name is left out because a dot is not allowed in an id.
    const std::vector<KnownAgent> expected = {
        {"bob", false, false, true, false},
        {"cara", true, false, false, false},
        {"quill", true, true, true, false},
        {"zed", false, false, false, true},
    };
    EXPECT_EQ(known_agents(), expected);
}

TEST_F(AgentsTest, HasAgentAsTheListingCountsAgents) {
    ensure("quill");
    ensure("bob");
    fs::remove_all(owlery::agent_worktree_dir("bob"));  // its branch is left
    fs::create_directories(agents_dir() / "cara");      // a directory, not yet a worktree
    fs::create_directories(agents_dir() / "zed.salvage-20261214T112219");
    write_text(agents_dir() / "zed.salvage-20261214T112219" / "left.md", "left\n");
    // The error is dropped on purpose: where links cannot be made, "linked" simply does not exist,
    // and the expected answer is false either way.
    std::error_code ec;
    fs::create_directory_symlink(agents_dir() / "cara", agents_dir() / "linked", ec);
    // An empty id joined to the agents directory would name that directory itself, and "../quill"
    // would step out of it, so neither may be answered by a bare check for existence.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"quill", true},   {"bob", true},       {"cara", true}, {"zed", false},
        {"nobody", false}, {"../quill", false}, {"", false},    {"linked", false},
    };
    const std::vector<KnownAgent> listed = known_agents();
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(has_agent(id), expected) << id;
        const auto known = std::find_if(listed.begin(), listed.end(),
                                        [&](const KnownAgent& agent) { return agent.id == id; });
        // Being listed is not enough: zed is in the listing for its salvage alone, and is_agent
        // must say no to it just as has_agent does.
        EXPECT_EQ(known != listed.end() && is_agent(*known), expected) << id;
    }
}

TEST_F(AgentsTest, WorktreeCountsBranchAndLastCommit) {
    const fs::path worktree = ensure("quill");
    commit("quill", "notes.md", "first notes");
    write_text(worktree / "notes.md", "changed\n");
    write_text(worktree / "staged.md", "new\n");
    ASSERT_TRUE(git_ok(worktree, {"add", "staged.md"}));
    fs::create_directories(worktree / "drafts");
    write_text(worktree / "drafts" / "a.md", "a\n");
    write_text(worktree / "loose.md", "b\n");

    const AgentStatus quill = status("quill");
    EXPECT_TRUE(quill.has_worktree);
    EXPECT_EQ(quill.worktree, worktree);
    EXPECT_EQ(quill.branch, "a-quill");
    ASSERT_TRUE(quill.last_commit.has_value());
    EXPECT_EQ(quill.last_commit->subject, "first notes");
    EXPECT_TRUE(quill.last_commit->time.ends_with("Z")) << quill.last_commit->time;
    // The changed notes.md and the newly added staged.md; a file once staged counts here and no
    // longer as untracked.
    EXPECT_EQ(quill.uncommitted, 2u);
    EXPECT_EQ(quill.untracked, 2u);  // each file of a new directory counts
    EXPECT_EQ(quill.remote, std::nullopt);
    EXPECT_TRUE(quill.problems.empty()) << quill.problems.front();
    // Looking took no lock an agent's commit would trip over.
    EXPECT_FALSE(fs::exists(owlery::seed_repo_dir() / "worktrees" / "quill" / "index.lock"));
}

// The files behind the counts, each with what happened to it, names with blanks and outside
// ASCII as they are.
TEST_F(AgentsTest, WorktreeFilesNameEachChange) {
    const fs::path worktree = ensure("quill");
    // Three files are committed first, so that the edit, the removal and the rename below each
    // have a tracked file to be compared with.
    commit("quill", "notes.md", "notes");
    commit("quill", "gone.md", "gone");
    commit("quill", "old name.md", "to rename");
    write_text(worktree / "notes.md", "changed\n");
    fs::remove(worktree / "gone.md");
    write_text(worktree / "staged.md", "new\n");
    ASSERT_TRUE(git_ok(worktree, {"add", "staged.md"}));
    // The content stays the same and the move is staged, so git reports one rename rather than a
    // deletion and an addition.
    ASSERT_TRUE(git_ok(worktree, {"mv", "old name.md", "new name.md"}));
    fs::create_directories(worktree / "drafts");
    write_text(worktree / "drafts" / platform::path_from_utf8("caf\u00E9 plan.md"), "p\n");

    // Tracked changes come first, ordered by path, and untracked files follow, which is why
    // drafts/ stands last. The counts below agree with it: 4 uncommitted and 1 untracked.
    const std::vector<WorktreeFile> expected = {
        {"gone.md", FileChange::Deleted},
        {"new name.md", FileChange::Renamed},
        {"notes.md", FileChange::Modified},
        {"staged.md", FileChange::Added},
        {"drafts/caf\u00E9 plan.md", FileChange::Untracked},
    };
    const AgentStatus quill = status("quill");
    EXPECT_EQ(quill.files, expected);
    EXPECT_EQ(quill.uncommitted, 4u);
    EXPECT_EQ(quill.untracked, 1u);
    EXPECT_EQ(worktree_files("quill"), expected);
    EXPECT_EQ(worktree_files("nobody"), std::vector<WorktreeFile>{});
    auto refs_only = all_agent_status(StatusDepth::Refs);
    ASSERT_TRUE(refs_only.has_value());
    // At Refs depth the worktrees are not read, so the list is empty even though five files
    // differ.
    EXPECT_TRUE((*refs_only)[0].files.empty());
}

TEST_F(AgentsTest, AheadAndBehindOnlyOnceTheRemoteBranchIsKnown) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = platform::path_to_utf8_lossy(remote);
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    const fs::path worktree = ensure("quill");
    // Sync is on, but nothing has been pushed yet, so there is no copy of the remote branch to
    // compare with. That is told as no value, not as zero ahead and zero behind.
    EXPECT_EQ(status("quill").remote, std::nullopt);

    // This commit also syncs, which creates the remote branch and brings both sides level.
    commit("quill", "notes.md", "pushed");
    EXPECT_EQ(status("quill").remote, (Divergence{0, 0}));
    // What is said of the remote is as of the push that moved origin's copy just now.
    const auto seen = status("quill").remote_seen;
    ASSERT_TRUE(seen.has_value());
    const auto seen_at = git::parse_rfc3339(*seen);
    ASSERT_TRUE(seen_at.has_value()) << *seen;
    EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - *seen_at),
              std::chrono::minutes(1));

    // Another machine pushes one commit; this worktree commits one without syncing.
    const fs::path other = home_.root() / "other";
    ASSERT_TRUE(
        git_ok(home_.root(), {"clone", "-q", "-b", "a-quill", platform::path_to_utf8_lossy(remote),
                              platform::path_to_utf8_lossy(other)}));
    write_text(other / "theirs.md", "theirs\n");
    ASSERT_TRUE(git_ok(other, {"add", "theirs.md"}));
    ASSERT_TRUE(git_ok(other, with_test_identity({"commit", "-q", "-m", "theirs"})));
    ASSERT_TRUE(git_ok(other, {"push", "-q", "origin", "a-quill"}));
    // Committed with git directly, because the commit helper would sync and so take in the other
    // clone's commit.
    write_text(worktree / "mine.md", "mine\n");
    ASSERT_TRUE(git_ok(worktree, {"add", "mine.md"}));
    ASSERT_TRUE(git_ok(worktree, with_test_identity({"commit", "-q", "-m", "mine"})));
    // The status compares with the local copy of the remote branch. Without this fetch that copy
    // would still stand at the earlier push, and the other clone's commit would not be counted.
    ASSERT_TRUE(git_ok(worktree, {"fetch", "-q", "origin"}));

    EXPECT_EQ(status("quill").remote, (Divergence{1, 1}));
}

// The status carries what the conflict policy decided in the last sync that found the remote
// moved on, and names what a kill left half-way in the worktree until it is mended.
TEST_F(AgentsTest, LastReplayAndWhatWasLeftHalfWay) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = platform::path_to_utf8_lossy(remote);
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    const fs::path worktree = ensure("quill");
    commit("quill", "notes.md", "notes");
    // The first push met an empty remote, so nothing had to be replayed.
    EXPECT_EQ(status("quill").last_replay, std::nullopt);
    EXPECT_EQ(status("quill").unfinished, std::vector<std::string>{});

    const fs::path other = home_.root() / "other";
    ASSERT_TRUE(
        git_ok(home_.root(), {"clone", "-q", "-b", "a-quill", platform::path_to_utf8_lossy(remote),
                              platform::path_to_utf8_lossy(other)}));
    // Both sides now change the same file from the same base, so the next sync has a real conflict
    // to decide.
    write_text(other / "notes.md", "theirs\n");
    ASSERT_TRUE(git_ok(other, {"add", "notes.md"}));
    ASSERT_TRUE(git_ok(other, with_test_identity({"commit", "-q", "-m", "theirs"})));
    ASSERT_TRUE(git_ok(other, {"push", "-q", "origin", "a-quill"}));
    // Made with the helper so that it syncs: the push finds the remote one commit ahead, and the
    // agent's commit is replayed on top with the agent's version of notes.md kept.
    commit("quill", "notes.md", "mine");

    const AgentStatus replayed = status("quill");
    ASSERT_TRUE(replayed.last_replay.has_value());
    EXPECT_EQ(replayed.last_replay->agent_won, std::vector<std::string>{"notes.md"});
    EXPECT_EQ(replayed.last_replay->remote_commit, git_out(other, {"rev-parse", "HEAD"}));
    EXPECT_EQ(replayed.last_replay->brought_in_count, 1u);

    // The private git directory of this linked worktree, where the marker of an interrupted branch
    // move is looked for; the worktree itself holds only a .git file pointing to it.
    const fs::path admin = git_out(worktree, {"rev-parse", "--absolute-git-dir"});
    write_text(admin / "orv-branch-move.json", "{}");
    ASSERT_TRUE(git_ok(worktree, {"checkout", "-q", "--detach"}));
    // One entry for the marker file and one for the detached HEAD. Both states are made by hand
    // here, without killing a real sync.
    EXPECT_EQ(status("quill").unfinished.size(), 2u)
        << ::testing::PrintToString(status("quill").unfinished);
}

TEST_F(AgentsTest, StashEntriesAreShownToTheAgentTheyWereMadeFor) {
    const fs::path quill = ensure("quill");
    const fs::path bob = ensure("bob");
    // Gives a-quill a commit that bob's branch lacks. The stash made on a detached HEAD can be
    // traced to quill only through that commit.
    commit("quill", "notes.md", "quill notes");
    stash_in(quill, "quill-draft.md");
    // All worktrees of a repository share one stash list, so bob's entry lands between the two of
    // quill's and the status has to sort out whose is whose.
    stash_in(bob, "bob-draft.md");
    // On a detached HEAD the subject names no branch: the commit it stands on tells.
    ASSERT_TRUE(git_ok(quill, {"checkout", "-q", "--detach"}));
    stash_in(quill, "detached-draft.md");
    ASSERT_TRUE(git_ok(quill, {"checkout", "-q", "a-quill"}));

    const AgentStatus quill_status = status("quill");
    ASSERT_EQ(quill_status.stash.size(), 2u);
    EXPECT_TRUE(quill_status.stash[0].subject.starts_with("WIP on (no branch)"));
    EXPECT_TRUE(quill_status.stash[1].subject.starts_with("WIP on a-quill"));
    // The newest entry is number 0: detached is stash@{0}, bob's is stash@{1} and quill's first is
    // stash@{2}. So the second entry in quill's own list must carry the commit of the third in the
    // shared one.
    EXPECT_EQ(quill_status.stash[1].commit, git_out(quill, {"rev-parse", "stash@{2}"}));
    const AgentStatus bob_status = status("bob");
    ASSERT_EQ(bob_status.stash.size(), 1u);
    EXPECT_TRUE(bob_status.stash[0].subject.starts_with("WIP on a-bob"));
}

TEST_F(AgentsTest, SalvageDirectoriesThatStillHoldEntries) {
    ensure("quill");
    const fs::path kept = agents_dir() / "quill.salvage-20261214T112219";
    fs::create_directories(kept / "sub");
    write_text(kept / "notes.md", "kept\n");
    fs::create_directories(agents_dir() / "quill.salvage-20261215T000000");

    // The 2 counts direct entries, notes.md and the empty directory sub. The second salvage
    // directory is empty and is not reported.
    EXPECT_EQ(status("quill").salvage, (std::vector<SalvageDir>{{kept, 2}}));
    EXPECT_TRUE(status("bob").salvage.empty());
}

TEST_F(AgentsTest, UnknownAgentHasNothingAndInvalidIdIsRefused) {
    // A well-formed id that no agent has is not an error: the status comes back empty, and asking
    // must not create a worktree. Only an id that breaks the naming rules is refused, with the id
    // in the error.
    const AgentStatus ghost = status("ghost");
    EXPECT_FALSE(ghost.has_worktree);
    EXPECT_EQ(ghost.branch, std::nullopt);
    EXPECT_TRUE(ghost.stash.empty());
    EXPECT_FALSE(fs::exists(owlery::agent_worktree_dir("ghost")));

    auto refused = agent_status("no such");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), tracked::TrackedError(tracked::InvalidId{"no such"}));
}

TEST_F(AgentsTest, AllAgentStatusCoversEveryKnownAgentInOrder) {
    ensure("quill");
    ensure("bob");
    const auto found = all_agent_status();
    ASSERT_TRUE(found.has_value());
    const std::vector<AgentStatus>& all = *found;
    ASSERT_EQ(all.size(), 2u);
    // quill was created first, so bob in front shows that the order follows the id and not the
    // time of creation.
    EXPECT_EQ(all[0].id, "bob");
    EXPECT_EQ(all[1].id, "quill");
    EXPECT_EQ(all[1].branch, "a-quill");
}

// The overview of many agents reads refs only: an agent that never committed has no last commit
// (its branch holds only the repository's root), and no worktree is asked for its files.
TEST_F(AgentsTest, RefsDepthTellsCommitsAndRemoteWithoutWorktrees) {
    ensure("bob");
    const fs::path quill = ensure("quill");
    commit("quill", "notes.md", "first notes");
    write_text(quill / "draft.md", "draft\n");

    const auto found = all_agent_status(StatusDepth::Refs);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2u);
    const AgentStatus& bob = (*found)[0];
    EXPECT_TRUE(bob.has_branch);
    EXPECT_EQ(bob.last_commit, std::nullopt);
    const AgentStatus& quill_status = (*found)[1];
    ASSERT_TRUE(quill_status.last_commit.has_value());
    EXPECT_EQ(quill_status.last_commit->subject, "first notes");
    EXPECT_EQ(quill_status.last_commit->id, git_out(quill, {"rev-parse", "HEAD"}));
    EXPECT_EQ(quill_status.branch, "a-quill");
    // No value means the files were not looked at, which must stay distinct from a count of 0. The
    // full status at the end does look, and finds draft.md.
    EXPECT_EQ(quill_status.uncommitted, std::nullopt);
    EXPECT_EQ(quill_status.untracked, std::nullopt);
    EXPECT_EQ(status("quill").untracked, 1u);
}

// An agent whose directory is there is known without a git run: git is not even there to ask.
TEST_F(AgentsTest, AnAgentWithItsDirectoryIsKnownWithoutGit) {
    ensure("quill");
    // Has to come after ensure, which needs git to make the worktree.
    orv::testing::NoGitOnPath no_git;
    EXPECT_TRUE(has_agent("quill"));
    // With no directory and no git to ask about a branch, the answer is a plain no.
    EXPECT_FALSE(has_agent("ink"));
}

// With many agents their directories are read by several threads, each a slice: every agent
// still gets what its own worktree's files say (the branch its HEAD names, or none when it is
// detached, and no worktree where the .git is gone).
TEST_F(AgentsTest, EveryOneOfManyAgentsIsReadAsItsOwn) {
    // Creates the repository whose main branch is read below. It also adds one agent more, and
    // quill sorts after every "many-" id, so the first 513 results are the ones made here.
    ensure("quill");
    const owlery::Layout layout = owlery::home_layout();
    // Enough for two slices of 256, and one agent more.
    constexpr int kMany = 513;
    // Starting at 1000 keeps each number at four digits, many-1000 to many-1512, so the order by
    // id is also the order by i. The check loop relies on that to use i as an index.
    const auto id_of = [](int i) { return "many-" + std::to_string(1000 + i); };
    for (int i = 0; i < kMany; ++i) {
        const std::string id = id_of(i);
        const fs::path worktree = layout.agent(id);
        const fs::path admin = layout.worktree_record(id);
        fs::create_directories(worktree);
        fs::create_directories(admin);
        // Every seventh agent, from i = 3 on, gets no .git file and must be reported without a
        // worktree, though its directory and its record are there.
        if (i % 7 != 3) {
            write_text(worktree / ".git", "gitdir: " + admin.string() + "\n");
        }
        // Every fifth agent, from i = 1 on, has a bare commit id in HEAD, so it is detached and
        // has no branch. The others name a branch starting with "b-" instead of the usual "a-", so
        // a branch guessed from the id rather than read from HEAD would be caught.
        write_text(admin / "HEAD", i % 5 == 1 ? git_out(layout.seed(), {"rev-parse", "main"}) + "\n"
                                              : "ref: refs/heads/b-" + id + "\n");
    }
    const auto all = all_agent_status(StatusDepth::Refs);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kMany + 1));
    for (int i = 0; i < kMany; ++i) {
        const AgentStatus& agent = (*all)[static_cast<std::size_t>(i)];
        // An ASSERT, because the expectations below depend on i matching this agent; after one
        // shift in the order they would all fail and hide the cause.
        ASSERT_EQ(agent.id, id_of(i));
        EXPECT_EQ(agent.has_worktree, i % 7 != 3) << agent.id;
        if (agent.has_worktree) {
            EXPECT_EQ(agent.branch,
                      i % 5 == 1 ? std::nullopt : std::optional<std::string>("b-" + agent.id))
                << agent.id;
        }
    }
}

// A status under a home that is not there (a mistyped ORV_HOME) leaves it not there.
TEST(AgentsReadOnlyTest, LookingAtAMissingHomeCreatesNothing) {
    TestHome home;
    // Each way of asking has to cope with the missing home: the lists come back empty and a single
    // status has no worktree, all without an error.
    EXPECT_TRUE(known_agents().empty());
    const auto all = all_agent_status();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    const auto quill = agent_status("quill");
    ASSERT_TRUE(quill.has_value());
    EXPECT_FALSE(quill->has_worktree);
    EXPECT_FALSE(fs::exists(home.home()));
}

}  // namespace
}  // namespace orv::ops
