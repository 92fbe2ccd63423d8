#include <orv/sync/sync.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/replay.hpp>
#include <orv/sync/set_aside.hpp>
#include <orv/sync/stash.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"
#include "sync/sync_flow_fixture.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using flow::runs_of;
using flow::subcommand_of;
using flow::sync_order;
using flow::sync_runs;
using flow::SyncFlowTest;
using flow::with_identity;
using flow::words_of;
using orv::testing::FakeGit;
using orv::testing::FakeRules;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kOnWindows;
using orv::testing::LoggingGit;
using orv::testing::pass_to_git;
using orv::testing::read_text;
using orv::testing::remove_tree;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::write_script;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

// ---- the ordinary road ----------------------------------------------------------------------

// The sync pushes first. The first push creates the branch on the remote; with nothing new
// there, the second is the only run the sync makes (no fetch, no look at the worktree through
// git, no lookup of an ssh command for a remote on this machine), and the clean record is left
// as it was, unwritten.
TEST_F(SyncFlowTest, FirstPushCreatesTheBranchSecondPushesAlone) {
    enable_sync();
    // The user's configuration as a user's is, written long before: one written within the file
    // system's tick of the first read is read again by the next run, by design.
    fs::last_write_time(home_.root() / "gitconfig",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path worktree = ensure();
    LoggingGit git;

    commit("test.md", "one\n", "first payload");

    EXPECT_NE(remote_log().find("first payload"), std::string::npos) << remote_log();
    expect_clean_record(owlery::load_sync_settings());
    const std::vector<std::string> first = git.runs();
    EXPECT_TRUE(runs_of(first, "fetch").empty());
    EXPECT_TRUE(runs_of(first, "rebase").empty());
    EXPECT_EQ(runs_of(first, "push").size(), 1u);

    git.clear();
    const auto settings_file = platform::file_version(owlery::sync_settings_path());
    commit("test.md", "two\n", "second payload");
    const std::vector<std::string> second = git.runs();

    const std::string log = remote_log();
    EXPECT_NE(log.find("first payload"), std::string::npos) << log;
    EXPECT_NE(log.find("second payload"), std::string::npos) << log;
    EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), git_out(worktree, {"rev-parse", "HEAD"}));
    expect_clean_record(owlery::load_sync_settings());
    EXPECT_EQ(platform::file_version(owlery::sync_settings_path()), settings_file);
    // The commit's own runs (the stamp's one query, in a directory outside any repository, then
    // add and commit), and the push.
    std::vector<std::string> commands;
    for (const std::string& run : second) {
        const std::vector<std::string> words = words_of(run);
        std::size_t i = 0;
        while (i < words.size() && words[i].starts_with("-")) {
            i += (words[i] == "-C" || words[i] == "-c") ? 2 : 1;
        }
        commands.push_back(i < words.size() ? words[i] : "");
    }
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::string>{"add", "commit", "log", "push"}))
        << ::testing::PrintToString(second);
}

// The agent's uncommitted and untracked files stay where they are while a sync with nothing new
// on the remote runs: no stash entry is ever made for it.
TEST_F(SyncFlowTest, SyncWithNothingNewSetsNothingAside) {
    enable_sync();
    const fs::path worktree = ensure();
    ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "first payload"));
    leave_work_in_progress(worktree);
    write_text(worktree / "test.md", "edited, not committed\n");
    LoggingGit git;

    ASSERT_NO_FATAL_FAILURE(commit("other.md", "two\n", "second payload"));

    EXPECT_EQ(runs_of(git.runs(), "stash"), std::vector<std::string>{});
    EXPECT_FALSE(git_ok(worktree, {"rev-parse", "--verify", "-q", "refs/stash"}));
    EXPECT_EQ(read_text(worktree / "test.md"), "edited, not committed\n");
    expect_work_in_progress_back_and_pushed(worktree);
}

// ---- the push goes first; the records are those of fetching first ---------------------------

// Each situation after two failed syncs, so that the records tell the two orders apart: fetching
// first records the rebase (a success where there is nothing to replay) whenever the fetch
// works, and that success clears the count before the push's failure counts one.
TEST_F(SyncFlowTest, PushFirstRecordsWhatFetchingFirstWould) {
    const std::string no_network =
        "fatal: unable to access 'https://example.invalid/agents.git/': Could not resolve host: "
        "example.invalid\n";
    struct Case {
        std::string name;
        std::function<void(const TestHome&)> arrange;
        FakeRules git_rules;      // none: the real git
        std::uint32_t failures;   // after the sync
        std::string reason_part;  // in last_failure_reason ("": no reason)
        std::int64_t delay;       // of next_retry_after_ts after last_failure_ts
        // The remote refused the branch itself: the reason and the back-off are the agent's own
        // record's (set_aside.hpp), and the home records the success of reaching the remote.
        bool set_aside = false;
    };
    const std::vector<Case> cases = {
        {"remote moved on",
         [&](const TestHome& home) {
             const fs::path clone = clone_into(home.root());
             write_text(clone / "elsewhere.md", "x\n");
             push_from(clone, "elsewhere");
         },
         {},
         0,
         "",
         -1},
        {"remote missing",
         [&](const TestHome&) { remove_tree(remote_); },
         {},
         3,
         "does not appear to be a git repository",
         900},
        {"network down at the push only",
         [](const TestHome&) {},
         {{" push ", {"err", no_network, "exit", "128"}}, {"", pass_to_git()}},
         1,
         "Could not resolve host",
         60},
        {"network down for the fetch too",
         [](const TestHome&) {},
         {{" push ", {"err", no_network, "exit", "128"}},
          {" fetch ", {"err", no_network, "exit", "128"}},
          {"", pass_to_git()}},
         3,
         "Could not resolve host",
         900},
        {"a hook refuses the push",
         [&](const TestHome&) {
             write_script(remote_ / "hooks" / "pre-receive",
                          "echo 'closed for the audit' >&2\nexit 1\n");
             // The remote's own hooks, whatever hooks directory the user's configuration names.
             ASSERT_TRUE(git_ok(remote_, {"config", "core.hooksPath",
                                          platform::path_to_utf8_lossy(remote_ / "hooks")}));
         },
         {},
         0,
         "pre-receive hook declined",
         60,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "a hook refuses the push" && kOnWindows) {
            continue;  // the remote's hook is a shell script
        }
        TestHome home;
        ASSERT_NO_FATAL_FAILURE(sync_to_a_remote_in(home));
        ensure();
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "first payload"));
        SyncSettings failed_twice = owlery::load_sync_settings();
        failed_twice.consecutive_failures = 2;
        failed_twice.last_failure_reason = "nonzero: earlier";
        failed_twice.last_failure_ts = "2026-01-02T03:04:05Z";
        ASSERT_TRUE(owlery::save_sync_settings(failed_twice).has_value());
        c.arrange(home);
        {
            std::optional<FakeGit> git;
            if (!c.git_rules.empty()) {
                git.emplace(c.git_rules);
            }
            ASSERT_NO_FATAL_FAILURE(commit("test.md", "two\n", "second payload"));
        }

        const SyncSettings after = owlery::load_sync_settings();
        EXPECT_EQ(after.state, SyncState::Enabled);
        EXPECT_EQ(after.consecutive_failures, c.failures) << after.last_failure_reason.value_or("");
        const std::optional<SetAside> aside = set_aside_record(owlery::agent_worktree_dir("quill"));
        EXPECT_EQ(aside.has_value(), c.set_aside);
        if (c.set_aside && aside) {
            expect_clean_record(after);
            EXPECT_EQ(aside->refusals, 1u);
            EXPECT_TRUE(aside->reason.starts_with("nonzero: "));
            EXPECT_NE(aside->reason.find(c.reason_part), std::string::npos) << aside->reason;
            EXPECT_EQ(aside->next_retry_after_ts,
                      add_seconds_rfc3339(aside->last_refusal_ts,
                                          spread_delay(static_cast<std::uint64_t>(c.delay))));
        } else if (c.reason_part.empty()) {
            expect_clean_record(after);
            EXPECT_NE(remote_log().find("second payload"), std::string::npos) << remote_log();
            EXPECT_NE(remote_log().find("elsewhere"), std::string::npos) << remote_log();
        } else {
            ASSERT_TRUE(after.last_failure_reason.has_value());
            EXPECT_TRUE(after.last_failure_reason->starts_with("nonzero: "));
            EXPECT_NE(after.last_failure_reason->find(c.reason_part), std::string::npos)
                << *after.last_failure_reason;
            EXPECT_EQ(after.next_retry_after_ts,
                      add_seconds_rfc3339(after.last_failure_ts.value_or(""),
                                          spread_delay(static_cast<std::uint64_t>(c.delay))));
        }
    }
}

// ---- failures and the back-off --------------------------------------------------------------

TEST_F(SyncFlowTest, UnreachableRemoteCountsAndBacksOffTheNextCommit) {
    save_settings(SyncState::Enabled, platform::path_to_utf8_lossy(home_.root() / "no-such.git"));
    ensure();

    commit("test.md", "one\n", "first payload");

    const SyncSettings failed = owlery::load_sync_settings();
    EXPECT_EQ(failed.state, SyncState::Enabled);
    EXPECT_EQ(failed.consecutive_failures, 1u);
    ASSERT_TRUE(failed.last_failure_reason.has_value());
    EXPECT_TRUE(failed.last_failure_reason->starts_with("nonzero: "))
        << *failed.last_failure_reason;
    ASSERT_TRUE(failed.last_failure_ts.has_value());
    EXPECT_EQ(failed.next_retry_after_ts,
              add_seconds_rfc3339(*failed.last_failure_ts, spread_delay(60)));

    LoggingGit git;
    commit("test.md", "two\n", "second payload");

    EXPECT_EQ(sync_runs(git.runs()), std::vector<std::string>{});
    EXPECT_EQ(owlery::load_sync_settings(), failed);
}

TEST_F(SyncFlowTest, RepositoryNotFoundOnPushStopsSync) {
    enable_sync();
    ensure();
    {
        // The remote's side of the push answers as a host does for a repository that is gone.
        // It is set in the tracked repository's own configuration for this one commit (the
        // user's global configuration no longer reaches the library's runs), so every other git
        // run stays plain. git runs it through a shell with the repository's path after it, which
        // the trailing "#" turns into a comment.
        const fs::path config = owlery::seed_repo_dir() / "config";
        const std::string plain = read_text(config);
        write_text(config,
                   plain +
                       "[remote \"origin\"]\n\treceivepack = \"echo 'remote: Repository not "
                       "found.' >&2; exit 128 #\"\n");
        commit("test.md", "one\n", "first payload");
        write_text(config, plain);
    }

    const SyncSettings stopped = owlery::load_sync_settings();
    EXPECT_EQ(stopped.state, SyncState::Failing);
    EXPECT_EQ(stopped.last_failure_reason, "remote-404");
    EXPECT_TRUE(stopped.last_failure_ts.has_value());
    EXPECT_EQ(stopped.consecutive_failures, 0u);
    EXPECT_EQ(stopped.next_retry_after_ts, std::nullopt);
    EXPECT_EQ(remote_log(), "");

    LoggingGit git;
    commit("test.md", "two\n", "second payload");

    EXPECT_EQ(sync_runs(git.runs()), std::vector<std::string>{});
    EXPECT_EQ(owlery::load_sync_settings(), stopped);
    EXPECT_EQ(remote_log(), "");
}

TEST_F(SyncFlowTest, SyncIsHeldBackBeforeTheRetryTimeAndRunsAtIt) {
    enable_sync();
    ensure();
    commit("test.md", "zero\n", "payload zero");
    const auto hold_until = [](const std::string& next) {
        SyncSettings settings = owlery::load_sync_settings();
        settings.next_retry_after_ts = next;
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    };

    // One second ahead (three under Wine, where a logged git run alone can take most of a
    // second). Starting right after a second begins leaves most of that window for the commit;
    // should the clock still pass the retry time before the check, the round is repeated.
    const int window_seconds = under_wine() ? 3 : 1;
    bool held_back_checked = false;
    for (int round = 0; round < 5 && !held_back_checked; ++round) {
        const std::string start = git::now_rfc3339();
        while (git::now_rfc3339() == start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string next = add_seconds_rfc3339(git::now_rfc3339(), window_seconds);
        ASSERT_NO_FATAL_FAILURE(hold_until(next));
        LoggingGit git;
        const std::string message = "held back " + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(commit("test.md", message + "\n", message));
        if (git::now_rfc3339() >= next) {
            continue;
        }
        held_back_checked = true;
        EXPECT_EQ(sync_runs(git.runs()), std::vector<std::string>{});
        EXPECT_EQ(remote_log().find(message), std::string::npos);
    }
    EXPECT_TRUE(held_back_checked) << "every round outlasted its window";

    // Equal texts do not hold the sync back.
    ASSERT_NO_FATAL_FAILURE(hold_until(git::now_rfc3339()));
    commit("test.md", "at the retry time\n", "at the retry time");

    EXPECT_NE(remote_log().find("at the retry time"), std::string::npos);
    expect_clean_record(owlery::load_sync_settings());
}

// What a clock set back or a hand-edited file leaves in the record never holds the sync back: a
// retry time further ahead than the longest back-off, or one of the wrong type. The commit's sync
// runs, and its outcome replaces the record.
TEST_F(SyncFlowTest, ARetryTimeNoBackOffCouldSetIsDue) {
    enable_sync();
    ensure();
    const std::string year_ahead = git::format_rfc3339(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::days(365));
    const struct {
        const char* name;
        std::string retry;  // as it stands in the file
    } cases[] = {
        {"a failure a year ahead", "\"" + year_ahead + "\""},
        {"a number", "12345"},
        {"an object", R"({"a": 1})"},
    };
    // The URL as a JSON string: on Windows it is a path with backslashes.
    std::string url_json = "\"";
    for (const char ch : remote_url()) {
        if (ch == '\\' || ch == '"') {
            url_json += '\\';
        }
        url_json += ch;
    }
    url_json += "\"";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv::testing::write_text(
            owlery::sync_settings_path(),
            R"({"sync": {"state": "enabled", "remote_url": )" + url_json +
                R"(, "consecutive_failures": 4, "last_failure_ts": ")" + year_ahead +
                R"(", "last_failure_reason": "timeout", "next_retry_after_ts": )" + c.retry + "}}");
        const std::string message = "payload " + std::to_string(++round);
        commit("test.md", std::to_string(round) + "\n", message);
        EXPECT_NE(remote_log().find(message), std::string::npos) << remote_log();
        const auto record = owlery::read_stored_sync_record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->damaged, std::vector<std::string>{});
        expect_clean_record(record->settings);
        EXPECT_EQ(record->settings.remote_url, remote_url());
    }
}

// A retry time that names no instant ("tomorrow", a month 13) would hold the sync back for good
// if compared as text, and so would a past one written with an offset east of UTC. Each is due:
// the sync runs, and its outcome replaces the retry time.
TEST_F(SyncFlowTest, RetryTimeComparedAsAnInstantNoneNamedIsDue) {
    enable_sync();
    ensure();
    ASSERT_NO_FATAL_FAILURE(commit("test.md", "zero\n", "payload zero"));
    const auto a_minute_ago = std::chrono::system_clock::now() - std::chrono::minutes(1);
    std::string east = git::format_rfc3339(a_minute_ago + std::chrono::hours(5));
    east.replace(east.size() - 1, 1, "+05:00");
    for (const std::string& retry :
         {std::string("tomorrow"), std::string("2026-13-45T99:99:99Z"), east}) {
        SCOPED_TRACE(retry);
        SyncSettings settings = owlery::load_sync_settings();
        settings.next_retry_after_ts = retry;
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
        const std::string message = "after " + retry;
        ASSERT_NO_FATAL_FAILURE(commit("test.md", message + "\n", message));
        EXPECT_NE(remote_log().find(message), std::string::npos);
        expect_clean_record(owlery::load_sync_settings());
    }
}

// ---- sync switched off ----------------------------------------------------------------------

// With the home as it stands, ensuring the worktree and committing make no sync git run, add no
// remote and leave the settings file as it was.
TEST_F(SyncFlowTest, NoSettingsFileWiresNothingAndRunsNoSync) {
    ASSERT_NO_FATAL_FAILURE(expect_no_sync_git());
    EXPECT_FALSE(fs::exists(owlery::sync_settings_path()));
}

TEST_F(SyncFlowTest, OnlyEnabledSyncWiresOriginOrRunsGit) {
    for (const SyncState state :
         {SyncState::Unset, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
        SCOPED_TRACE(owlery::sync_state_text(state));
        TestHome home;
        ASSERT_NO_FATAL_FAILURE(save_settings(state, remote_url()));
        const auto before = read_text(owlery::sync_settings_path());

        ASSERT_NO_FATAL_FAILURE(expect_no_sync_git());

        EXPECT_EQ(read_text(owlery::sync_settings_path()), before);
    }
}

// ---- leftovers of an earlier sync -----------------------------------------------------------

// git's own worktree file names its git directory with an absolute path; a relative one is read
// against the worktree, which is what a process working elsewhere must do too.
TEST_F(SyncFlowTest, UnfinishedRebaseIsAbortedAndCountedOnce) {
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative gitdir" : "absolute gitdir");
        TestHome home;
        scenario::init_bare_remote(home.root() / "remote.git");
        ASSERT_NO_FATAL_FAILURE(save_settings(
            SyncState::Enabled, platform::path_to_utf8_lossy(home.root() / "remote.git")));
        const fs::path worktree = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "first payload"));
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "two\n", "second payload"));
        const std::string head = git_out(worktree, {"rev-parse", "HEAD"});
        const fs::path git_dir = git_out(worktree, {"rev-parse", "--absolute-git-dir"});
        if (relative) {
            // With forward slashes, as git writes its own paths there on every system.
            write_text(worktree / ".git",
                       "gitdir: " + fs::relative(git_dir, worktree).generic_string() + "\n");
        }
        // A rebase that stopped half-way, as a crashed sync leaves it.
        ASSERT_FALSE(git_ok(worktree, with_identity({"rebase", "-x", "false", "HEAD~1"})));
        ASSERT_TRUE(fs::exists(git_dir / "rebase-merge"));

        sync_after_commit("a-quill", worktree);

        EXPECT_FALSE(fs::exists(git_dir / "rebase-merge"));
        EXPECT_EQ(git_out(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
        EXPECT_EQ(git_out(worktree, {"rev-parse", "HEAD"}), head);
        const SyncSettings settings = owlery::load_sync_settings();
        EXPECT_EQ(settings.recovered_aborts, 1u);
        expect_clean_record(settings);
    }
}

TEST_F(SyncFlowTest, RelativeGitdirIsNotReadAgainstTheCurrentDirectory) {
    enable_sync();
    const fs::path worktree = ensure();
    commit("test.md", "one\n", "first payload");
    const fs::path git_dir = git_out(worktree, {"rev-parse", "--absolute-git-dir"});
    const fs::path relative = fs::relative(git_dir, worktree);
    write_text(worktree / ".git", "gitdir: " + relative.string() + "\n");
    // What the relative path names when read against the current directory holds a leftover.
    fs::create_directories(cwd_ / relative / "rebase-merge");
    LoggingGit git;

    EXPECT_FALSE(abort_unfinished_rebase(worktree));

    EXPECT_EQ(runs_of(git.runs(), "rebase"), std::vector<std::string>{});
    EXPECT_EQ(owlery::load_sync_settings().recovered_aborts, 0u);
}

// ---- what the stash sets aside comes back ---------------------------------------------------

TEST_F(SyncFlowTest, WorkInProgressIsBackAfterTheFirstSync) {
    enable_sync();
    const fs::path worktree = ensure();
    leave_work_in_progress(worktree);

    ASSERT_NO_FATAL_FAILURE(commit("test.md", "payload\n", "payload"));

    expect_work_in_progress_back_and_pushed(worktree);
}

// The remote already has the branch: with nothing new there, or with a commit from elsewhere to
// rebase onto. An uncommitted edit of a tracked file comes back as well.
TEST_F(SyncFlowTest, WorkInProgressIsBackAfterALaterSync) {
    for (const bool remote_moved_on : {false, true}) {
        SCOPED_TRACE(remote_moved_on ? "remote moved on" : "nothing to replay");
        TestHome home;
        ASSERT_NO_FATAL_FAILURE(sync_to_a_remote_in(home));
        const fs::path worktree = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\nb\nc\n", "notes"));
        const fs::path clone = clone_into(home.root());
        write_text(clone / "elsewhere.md", "x\n");
        if (remote_moved_on) {
            ASSERT_NO_FATAL_FAILURE(push_from(clone, "elsewhere"));
        }
        leave_work_in_progress(worktree);
        write_text(worktree / "notes.md", "a\nb edited\nc\n");

        ASSERT_NO_FATAL_FAILURE(commit("test.md", "payload\n", "payload"));

        expect_work_in_progress_back_and_pushed(worktree);
        EXPECT_EQ(read_text(worktree / "notes.md"), "a\nb edited\nc\n");
        EXPECT_EQ(remote_file("notes.md"), "a\nb\nc");
        EXPECT_EQ(fs::exists(worktree / "elsewhere.md"), remote_moved_on);
    }
}

TEST_F(SyncFlowTest, AnotherWorktreesStashEntryIsLeftAlone) {
    for (const bool quill_has_changes : {true, false}) {
        SCOPED_TRACE(quill_has_changes ? "quill stashes too" : "quill has nothing to stash");
        TestHome home;
        ASSERT_NO_FATAL_FAILURE(sync_to_a_remote_in(home));
        const fs::path quill = ensure("quill");
        const fs::path wren = ensure("wren");
        write_text(wren / "wren-draft.txt", "wren's own\n");
        ASSERT_TRUE(git_ok(wren, with_identity({"stash", "push", "-q", "--include-untracked"})));
        const std::string wren_entry = git_out(wren, {"rev-parse", "refs/stash"});
        if (quill_has_changes) {
            write_text(quill / "quill-draft.txt", "quill's own\n");
        }

        ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "first payload"));
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "two\n", "second payload"));

        EXPECT_EQ(git_out(quill, {"stash", "list", "--format=%H"}), wren_entry);
        EXPECT_FALSE(fs::exists(quill / "wren-draft.txt"));
        EXPECT_FALSE(fs::exists(wren / "wren-draft.txt"));
        EXPECT_EQ(fs::exists(quill / "quill-draft.txt"), quill_has_changes);
        expect_clean_record(owlery::load_sync_settings());
    }
}

// ---- wiring origin --------------------------------------------------------------------------

TEST_F(SyncFlowTest, EnsureWiresOriginOnceAndNeverRepointsIt) {
    enable_sync();
    const fs::path worktree = ensure();
    EXPECT_EQ(origin_urls(worktree), remote_);

    LoggingGit git;
    save_settings(SyncState::Enabled, "/somewhere/else.git");
    ensure();
    ensure();

    EXPECT_EQ(origin_urls(worktree), remote_);
    // The shared configuration already names origin: no git run is needed to learn it, and
    // nothing is added or changed.
    EXPECT_EQ(runs_of(git.runs(), "remote"), std::vector<std::string>{});
}

// An origin the configuration does not show in the usual form is still found by asking git, and
// left alone.
TEST_F(SyncFlowTest, OriginThatOnlyGitCanSeeIsNotAddedAgain) {
    enable_sync();
    const fs::path worktree = ensure();
    const fs::path config = owlery::seed_repo_dir() / "config";
    std::string text = read_text(config);
    const std::string usual = "[remote \"origin\"]";
    text.replace(text.find(usual), usual.size(), usual + " # written by hand");
    write_text(config, text);
    LoggingGit git;

    ensure();

    const std::vector<std::string> remote_runs = runs_of(git.runs(), "remote");
    ASSERT_EQ(remote_runs.size(), 1u);
    EXPECT_EQ(words_of(remote_runs[0]).back(), "remote");
    EXPECT_EQ(origin_urls(worktree), remote_);
}

// The configuration file is trusted to name origin only where its section gives a url: git lists
// no remote for a section that holds nothing, so origin is still added there, and a section that
// holds only other settings is left to git to judge.
TEST_F(SyncFlowTest, OriginSectionCountsOnlyWithAUrl) {
    struct Case {
        std::string name;
        std::string section;      // appended to the shared configuration before sync is enabled
        bool asks_git;            // whether the file alone could not answer
        bool origin_gets_remote;  // whether origin ends up pointing at the configured remote
    };
    const Case cases[] = {
        {"header alone", "[remote \"origin\"]\n", true, true},
        {"header with fetch only",
         "[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n", true, false},
        {"url in capitals", "[remote \"origin\"]\n\tURL = /elsewhere.git\n", false, false},
        {"url of another remote", "[remote \"other\"]\n\turl = /elsewhere.git\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        remote_ = home.root() / "remote.git";
        scenario::init_bare_remote(remote_);
        const fs::path worktree = ensure();  // sync is off: nothing wired yet
        const fs::path config = owlery::seed_repo_dir() / "config";
        write_text(config, read_text(config) + c.section);
        enable_sync();
        LoggingGit git;

        ensure();

        const std::vector<std::string> remote_runs = runs_of(git.runs(), "remote");
        EXPECT_EQ(!remote_runs.empty(), c.asks_git) << ::testing::PrintToString(remote_runs);
        EXPECT_EQ(git_ok(worktree, {"config", "--get", "remote.origin.url"}) &&
                      origin_urls(worktree) == remote_,
                  c.origin_gets_remote);
    }
}

TEST_F(SyncFlowTest, RemoteUrlBeginningWithADashIsStoredAsTheUrl) {
    for (const std::string url : {"-remote.git", "--mirror=push", "--tags"}) {
        SCOPED_TRACE(url);
        TestHome home;
        ASSERT_NO_FATAL_FAILURE(save_settings(SyncState::Enabled, url));

        const fs::path worktree = ensure();

        EXPECT_EQ(git_out(worktree, {"config", "--get-all", "remote.origin.url"}), url);
        EXPECT_FALSE(git_ok(worktree, {"config", "--get", "remote.origin.mirror"}));
    }
}

}  // namespace
}  // namespace orv::sync

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using flow::runs_of;
using flow::subcommand_of;
using flow::sync_order;
using flow::sync_runs;
using flow::SyncFlowTest;
using flow::with_identity;
using flow::words_of;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

// A sync cut off after it put the agent's files back, but before it dropped their entry (or
// after the stash took the files, before they left the worktree): the worktree holds the entry's
// very copies, of some files or all. The entry is finished: what is missing is written from it,
// and it is dropped. The agent's draft is never left behind in the stash.
TEST_F(SyncFlowTest, EntryWhoseFilesAreAlreadyBackIsFinished) {
    const struct {
        std::string name;
        bool change_back;
        bool draft_back;
    } cases[] = {
        {"both back", true, true},
        {"only the change back", true, false},
        {"only the draft back", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        const fs::path worktree = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("notes.md", "a\n", "notes"));
        write_text(worktree / "notes.md", "a\nthe agent's change\n");
        write_text(worktree / "draft.txt", "the agent's draft\n");
        const auto entry = stash_for_sync(worktree, "a-quill");
        ASSERT_TRUE(entry.has_value());
        ASSERT_EQ(read_text(worktree / "notes.md"), "a\n");
        ASSERT_FALSE(fs::exists(worktree / "draft.txt"));
        if (c.change_back) {
            write_text(worktree / "notes.md", "a\nthe agent's change\n");
        }
        if (c.draft_back) {
            write_text(worktree / "draft.txt", "the agent's draft\n");
        }

        ASSERT_EQ(leftover_entries(worktree, "a-quill"), std::vector<StashEntry>{*entry});
        EXPECT_TRUE(restore_entry(worktree, *entry));
        EXPECT_EQ(read_text(worktree / "notes.md"), "a\nthe agent's change\n");
        EXPECT_EQ(read_text(worktree / "draft.txt"), "the agent's draft\n");
        EXPECT_EQ(git_out(worktree, {"stash", "list"}), "");
    }
}

}  // namespace
}  // namespace orv::sync
