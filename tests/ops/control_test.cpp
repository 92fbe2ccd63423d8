/*
 * Checks switching sync on and off and running it on request, against a bare repository on disk in
 * place of a server. The tests act through enable_sync, disable_sync and sync_agent_now, then look
 * at three places: the saved settings, the origin of the seed repository and the log of the
 * remote. Commits made through the tracked layer start a sync themselves while it is enabled, so
 * several tests depend on whether a commit comes before or after a change of settings.
 */
#include <orv/ops/control.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::ops {

using sync::sync_now;
using sync::SyncRun;
namespace {

namespace fs = std::filesystem;

using orv::testing::git_out;
using orv::testing::TestHome;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

class SyncControlTest : public ::testing::Test {
  protected:
    // The remote starts out empty, so whatever shows up in its log was pushed by the test itself.
    void SetUp() override { scenario::init_bare_remote(remote_); }
    // In git's own form, with forward slashes, so that git shows the URL back as it was given on
    // Windows too (and under Wine, where the git bridge hands git a Unix path).
    std::string url() const { return owlery::git_path_text(remote_); }
    // Asks git and not the settings, to show that the repository's own configuration followed a
    // change of URL.
    std::string origin_url() const {
        return git_out(owlery::seed_repo_dir(), {"config", "--get", "remote.origin.url"});
    }
    // Also runs whatever sync the current settings call for, so the state of sync at the time of
    // the call decides whether the remote sees the commit.
    void commit(const std::string& message) {
        ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
        write_text(owlery::agent_worktree_dir("quill") / "notes.md", message + "\n");
        auto committed =
            tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, message);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    }

    // Declared before remote_, whose initializer uses it: members are initialized in the order of
    // declaration.
    TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

TEST_F(SyncControlTest, EnableKeepsTheRestAndStartsTheFailureRecordAfresh) {
    // Each field gets a value unlike its default, so that a field wrongly reset, or wrongly kept,
    // shows in the comparison.
    SyncSettings before;
    before.state = SyncState::Failing;
    before.remote_url = "/old/place.git";
    before.acked_ts = "2026-01-01T00:00:00Z";
    before.recovered_aborts = 2;
    before.consecutive_failures = 4;
    before.last_failure_ts = "2026-01-02T00:00:00Z";
    before.last_failure_reason = "remote-404";
    before.next_retry_after_ts = "2026-01-03T00:00:00Z";
    ASSERT_TRUE(owlery::save_sync_settings(before).has_value());

    auto enabled = enable_sync(url());
    ASSERT_TRUE(enabled.has_value()) << tracked::debug(enabled.error());
    EXPECT_EQ(enabled->remote_url, url());
    EXPECT_EQ(enabled->previous_origin, std::nullopt);  // no repository yet, so no origin to move

    // Starts from a copy of the old settings: what is not changed here, such as acked_ts and the 2
    // recovered aborts, must have survived. Only the state, the URL and the record of failures may
    // differ.
    SyncSettings expected = before;
    expected.state = SyncState::Enabled;
    expected.remote_url = url();
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    // Compares what is read back from the home, not what enable_sync returned.
    EXPECT_EQ(owlery::load_sync_settings(), expected);
}

TEST_F(SyncControlTest, AnotherUrlRepointsOriginAndForgetsOldBranches) {
    ASSERT_TRUE(enable_sync(url()).has_value());
    commit("pushed to the first remote");
    const fs::path seed = owlery::seed_repo_dir();
    // The commit was pushed, so git now holds a remote-tracking branch. Without one the check
    // after the move would prove nothing.
    ASSERT_NE(git_out(seed, {"for-each-ref", "refs/remotes/origin/"}), "");

    // Nothing exists at this path, and enabling still succeeds: the remote need not be reachable
    // at that moment.
    const std::string other = owlery::git_path_text(home_.root() / "other.git");
    auto enabled = enable_sync(other);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ(enabled->previous_origin, std::optional<std::string>(url()));
    EXPECT_EQ(origin_url(), other);
    // What origin/a-quill said was the first remote's: the new one has never seen quill.
    EXPECT_EQ(git_out(seed, {"for-each-ref", "refs/remotes/origin/"}), "");

    // Moves back to the first remote, so that the next call is given the URL already in place.
    ASSERT_TRUE(enable_sync(url()).has_value());

    auto same = enable_sync(url());
    ASSERT_TRUE(same.has_value());
    // The previous origin is reported only when it was replaced, so a repeated call with the same
    // URL has nothing to tell.
    EXPECT_EQ(same->previous_origin, std::nullopt);
}

TEST_F(SyncControlTest, EnableTakesAUrlThatLooksLikeAnOptionAsAUrl) {
    ASSERT_TRUE(enable_sync(url()).has_value());
    // Creates the repository, so that the next call has an existing origin to rewrite and its URL
    // really passes through git.
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    ASSERT_TRUE(enable_sync("--upload-pack=touch:pwned").has_value());
    EXPECT_EQ(origin_url(), "--upload-pack=touch:pwned");
}

// git resolves a relative remote path inside each worktree, where it names nothing: it is stored
// absolute, as `git clone` stores it; URLs and the scp-like form of ssh stay as typed.
TEST(RemoteUrlAsStoredTest, LocalPathsBecomeAbsoluteAndUrlsStayAsTyped) {
#ifdef _WIN32
    GTEST_SKIP() << "the table holds POSIX paths";
#endif
    // The base directory is handed in, so the result depends neither on where the test runs nor on
    // these paths existing.
    const fs::path here = fs::path("/home/me/work");
    struct Case {
        std::string typed;
        std::string stored;
    };
    // A colon before the first slash marks the scp-like form, so example.com:notes.git is kept. In
    // dir/with:colon.git the slash comes first, which makes it a relative path. Local paths are
    // also folded: ../backup/remote.git/ seen from /home/me/work becomes
    // /home/me/backup/remote.git, without the trailing slash.
    const std::vector<Case> cases = {
        {"remote.git", "/home/me/work/remote.git"},
        {"../backup/remote.git/", "/home/me/backup/remote.git"},
        {"./a/./b.git", "/home/me/work/a/b.git"},
        {"/srv/remote.git", "/srv/remote.git"},
        {"git@example.com:me/notes.git", "git@example.com:me/notes.git"},
        {"example.com:notes.git", "example.com:notes.git"},
        {"https://example.com/notes.git", "https://example.com/notes.git"},
        {"file:///srv/remote.git", "file:///srv/remote.git"},
        {"dir/with:colon.git", "/home/me/work/dir/with:colon.git"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote_url_as_stored(c.typed, here), c.stored) << c.typed;
    }
}

TEST_F(SyncControlTest, DisableIsDeclinedAndKeepsTheRemote) {
    ASSERT_TRUE(enable_sync(url()).has_value());
    ASSERT_TRUE(disable_sync().has_value());
    // Declined and not merely cleared: the URL stays, so the settings still know the remote after
    // sync is off.
    const SyncSettings settings = owlery::load_sync_settings();
    EXPECT_EQ(settings.state, SyncState::Declined);
    EXPECT_EQ(settings.remote_url, url());

    // The commit itself must succeed with sync off and only leave the remote untouched.
    commit("while off");
    EXPECT_EQ(scenario::remote_log(remote_, "a-quill"), "");
    // An explicit request does not override the switch. Being off is a normal outcome in the
    // result, not an error.
    auto synced = sync_agent_now("quill");
    ASSERT_TRUE(synced.has_value());
    EXPECT_EQ(synced->run, SyncRun::Off);
    EXPECT_EQ(scenario::remote_log(remote_, "a-quill"), "");
}

TEST_F(SyncControlTest, SyncNowIgnoresTheBackOffWindowAndRecordsTheOutcome) {
    ASSERT_TRUE(enable_sync(url()).has_value());
    // Loads and edits the saved settings, so that the URL and the enabled state stay while a
    // back-off is put on top.
    SyncSettings backing_off = owlery::load_sync_settings();
    backing_off.consecutive_failures = 2;
    backing_off.last_failure_reason = "timeout";
    // Far enough ahead that the window cannot run out while the test runs.
    backing_off.next_retry_after_ts = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(owlery::save_sync_settings(backing_off).has_value());
    commit("held back");
    ASSERT_EQ(scenario::remote_log(remote_, "a-quill"), "");  // the commit's sync waited

    auto synced = sync_agent_now("quill");
    ASSERT_TRUE(synced.has_value()) << tracked::debug(synced.error());
    // The request pushes the commit that was held back, and the success clears the failure count
    // and the retry time. Automatic syncs are then no longer delayed.
    EXPECT_EQ(synced->run, SyncRun::Pushed);
    EXPECT_EQ(synced->error, std::nullopt);
    EXPECT_NE(scenario::remote_log(remote_, "a-quill").find("held back"), std::string::npos);
    const SyncSettings after = owlery::load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 0u);
    EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
}

TEST_F(SyncControlTest, SyncNowReportsAFailedPushAndCountsIt) {
    // Enabling works with a path where no repository exists, and the failure shows only when git
    // tries to push there.
    ASSERT_TRUE(enable_sync(platform::path_to_utf8_lossy(home_.root() / "gone.git")).has_value());
    auto synced = sync_agent_now("quill");
    // Two levels of result: the call succeeded because a sync was tried, and the failed push is an
    // error inside the outcome.
    ASSERT_TRUE(synced.has_value());
    ASSERT_TRUE(synced->error.has_value());
    // git was started and exited with a failure, as opposed to not starting or running out of
    // time.
    EXPECT_TRUE(std::holds_alternative<git::NonZeroExit>(*synced->error));
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 1u);
}

TEST_F(SyncControlTest, SyncAgentNowRefusesAnInvalidId) {
    ASSERT_TRUE(enable_sync(url()).has_value());
    auto synced = sync_agent_now("a b");
    ASSERT_FALSE(synced.has_value());
    // The id is refused before any sync, so the error is that of the call itself and not one
    // inside an outcome.
    EXPECT_EQ(synced.error(), tracked::TrackedError(tracked::InvalidId{"a b"}));
}

}  // namespace
}  // namespace orv::ops
