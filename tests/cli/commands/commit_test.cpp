// What `orv commit` (and `orv restore`) says of a commit and its sync, in both forms: one result,
// so the text, the JSON and the exit status can never tell different stories.

#include <orv/cli/commands/commit.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <orv/git/clock.hpp>

namespace orv::cli {
namespace {

using ops::SyncAfterCommit;

constexpr const char* kCommit = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";

CommitResult result_of(SyncAfterCommit sync, std::optional<git::GitError> error = std::nullopt) {
    CommitResult result;
    result.agent = "quill";
    result.outcome.commit = kCommit;
    result.outcome.sync = sync;
    result.outcome.sync_error = std::move(error);
    result.settings.state = owlery::SyncState::Enabled;
    result.settings.remote_url = "https://bob:hunter2@host/notes.git";
    result.clock = {git::parse_rfc3339("2026-12-14T11:00:00Z").value(), {}};
    return result;
}

TEST(CommitReportTest, TextJsonAndStatusTellOneStory) {
    CommitResult backing_off = result_of(SyncAfterCommit::BackingOff);
    backing_off.settings.next_retry_after_ts = "2026-12-14T11:05:00Z";
    CommitResult stopped = result_of(SyncAfterCommit::Stopped);
    stopped.settings.state = owlery::SyncState::Failing;
    stopped.settings.last_failure_reason = "remote-404";
    CommitResult nothing = result_of(SyncAfterCommit::Off);
    nothing.outcome.commit.reset();

    const std::string committed = "committed 1a2b3c4 to quill\n";
    struct Case {
        std::string name;
        CommitResult result;
        std::string out;
        std::string err_start;  // empty: nothing on standard error
        int status;
        std::string outcome;
        nlohmann::json reason;
        nlohmann::json retry;
    };
    const std::vector<Case> cases = {
        {"off", result_of(SyncAfterCommit::Off), committed, "", 0, "off", nullptr, nullptr},
        {"pushed", result_of(SyncAfterCommit::Pushed),
         committed + "pushed to https://host/notes.git\n", "", 0, "pushed", nullptr, nullptr},
        {"failed", result_of(SyncAfterCommit::Failed, git::TimedOut{}), committed,
         "orv: committed, but not synced: the remote did not answer in time. Check the network "
         "and that the remote host is up. Retried with the next commit, or now by `orv sync "
         "now`.\n",
         3, "failed", "timeout", nullptr},
        {"failed, secret in git's words",
         result_of(SyncAfterCommit::Failed,
                   git::NonZeroExit{"fatal: unable to access 'https://bob:hunter2@host/': x\n"}),
         committed, "orv: committed, but not synced: git failed (fatal: unable to access", 3,
         "failed", "nonzero: fatal: unable to access 'https://host/': x\n", nullptr},
        {"backing off", backing_off, committed,
         "orv: committed, but not synced yet: an earlier sync failed; retried with the next "
         "commit after 11:05, or now by `orv sync now` (`orv status` says why it failed).\n",
         3, "backing-off", nullptr, "2026-12-14T11:05:00Z"},
        {"stopped", stopped, committed,
         "orv: committed, but not synced: sync is stopped: the remote repository is gone", 3,
         "stopped", nullptr, nullptr},
        // Sync is on and nothing was committed: nothing ran, and the JSON says so rather than
        // "off".
        {"nothing to commit", nothing, "nothing to commit for quill\n", "", 0, "skipped", nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        const Report text = commit_text(c.result, Options{});
        EXPECT_EQ(text.text_on(Stream::Out), c.out) << c.name;
        const std::string err = text.text_on(Stream::Err);
        EXPECT_TRUE(c.err_start.empty() ? err.empty() : err.starts_with(c.err_start))
            << c.name << "\n"
            << err;
        EXPECT_FALSE(err.find("hunter2") != std::string::npos) << c.name;
        EXPECT_EQ(text.code, c.status) << c.name;
        EXPECT_EQ(commit_status(c.result), c.status) << c.name;

        const nlohmann::ordered_json json = commit_json(c.result);
        EXPECT_EQ(json["schema"], 1) << c.name;
        EXPECT_EQ(json["agent"], "quill") << c.name;
        EXPECT_EQ(json["commit"],
                  c.result.outcome.commit ? nlohmann::json(kCommit) : nlohmann::json(nullptr))
            << c.name;
        EXPECT_EQ(json["sync"]["outcome"], c.outcome) << c.name;
        EXPECT_EQ(json["sync"]["reason"], c.reason) << c.name;
        EXPECT_EQ(json["sync"]["next_retry_after_ts"], c.retry) << c.name;
    }
}

// -q keeps only what was asked for: a sync that did not happen is an error, and stays.
TEST(CommitReportTest, QuietKeepsOnlyTheFailure) {
    const Options quiet{.quiet = true};
    EXPECT_TRUE(commit_text(result_of(SyncAfterCommit::Pushed), quiet).said.empty());
    const Report failed = commit_text(result_of(SyncAfterCommit::Failed, git::TimedOut{}), quiet);
    ASSERT_EQ(failed.said.size(), 1u);
    EXPECT_EQ(failed.said[0].stream, Stream::Err);
    EXPECT_EQ(failed.code, kNotSynced);
}

// What the policy decided when the remote had moved on comes before the push's word (it says what
// the worktree holds now); set-aside text is said under -q too; a replay no side settles is the
// reason the commit did not reach the remote.
TEST(CommitReportTest, TheSyncsDecisionIsToldInBothForms) {
    sync::ReplayDecision won;
    won.remote_commit = "0123456789abcdef0123456789abcdef01234567";
    won.head = kCommit;
    won.brought_in_count = 1;
    won.agent_won = {"notes.md"};
    const std::string won_sentence =
        "quill: brought in 1 commit from the remote; where both changed the same lines of "
        "notes.md, quill's were kept, and the remote's are in 0123456 (`orv restore quill "
        "notes.md --at 0123456` takes the remote's version).";
    CommitResult pushed = result_of(SyncAfterCommit::Pushed);
    pushed.outcome.decision = won;

    const Report text = commit_text(pushed, Options{});
    EXPECT_EQ(text.text_on(Stream::Out), "committed 1a2b3c4 to quill\n" + won_sentence +
                                             "\npushed to https://host/notes.git\n");
    EXPECT_EQ(text.code, kDone);
    const Report quiet = commit_text(pushed, Options{.quiet = true});
    EXPECT_EQ(quiet.text_on(Stream::Out), "");
    EXPECT_EQ(quiet.text_on(Stream::Err), "orv: " + won_sentence + "\n");
    EXPECT_EQ(quiet.code, kDone);
    const nlohmann::ordered_json json = commit_json(pushed);
    EXPECT_EQ(json["sync"]["replay"]["agent_won"], nlohmann::json::array({"notes.md"}));
    EXPECT_EQ(json["sync"]["replay"]["remote_commit"], won.remote_commit);
    EXPECT_TRUE(commit_json(result_of(SyncAfterCommit::Pushed))["sync"]["replay"].is_null());

    // Nothing of the remote's set aside: not said under -q.
    CommitResult plain = result_of(SyncAfterCommit::Pushed);
    plain.outcome.decision = won;
    plain.outcome.decision->agent_won.clear();
    EXPECT_TRUE(commit_text(plain, Options{.quiet = true}).said.empty());

    CommitResult unsettled =
        result_of(SyncAfterCommit::Failed,
                  git::NonZeroExit{"! [rejected] a-quill -> a-quill (fetch first)\n"});
    unsettled.outcome.decision = won;
    unsettled.outcome.decision->agent_won.clear();
    unsettled.outcome.decision->unsettled = {"notes.md"};
    const Report stopped = commit_text(unsettled, Options{});
    EXPECT_EQ(stopped.text_on(Stream::Out), "committed 1a2b3c4 to quill\n");
    EXPECT_TRUE(stopped.text_on(Stream::Err)
                    .starts_with("orv: committed, but not synced: quill: the remote's commits "
                                 "(up to 0123456) and quill's cannot be put together: notes.md"))
        << stopped.text_on(Stream::Err);
    EXPECT_EQ(stopped.code, kNotSynced);
    EXPECT_EQ(commit_json(unsettled)["sync"]["replay"]["unsettled"],
              nlohmann::json::array({"notes.md"}));
}

// A sync that stopped says since when, in a sentence: "sync is stopped since 10:55 (5 min ago)",
// not the status line's "stopped 5 min ago (10:55)" after "sync is".
TEST(CommitReportTest, AStoppedSyncSaysSinceWhen) {
    CommitResult stopped = result_of(SyncAfterCommit::Stopped);
    stopped.settings.state = owlery::SyncState::Failing;
    stopped.settings.last_failure_reason = "remote-404";
    stopped.settings.last_failure_ts = "2026-12-14T10:55:00Z";
    const std::string err = commit_text(stopped, Options{}).text_on(Stream::Err);
    EXPECT_TRUE(
        err.starts_with("orv: committed, but not synced: sync is stopped since 10:55 (5 "
                        "min ago): the remote repository is gone"))
        << err;
    EXPECT_EQ(err.find("stopped 5 min ago"), std::string::npos) << err;
}

}  // namespace
}  // namespace orv::cli
