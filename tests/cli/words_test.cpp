#include "cli/words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/git/clock.hpp"

namespace orv::cli {
namespace {

using owlery::SyncSettings;
using owlery::SyncState;

Now at(std::string_view text) {
    return git::parse_rfc3339(text).value();
}

TEST(DurationWordsTest, WholeUnitsRoundedDown) {
    struct Case {
        std::int64_t seconds;
        std::string words;
    };
    const std::vector<Case> cases = {
        {-5, "0 s"},     {0, "0 s"},       {56, "56 s"},      {59, "59 s"},
        {60, "1 min"},   {299, "4 min"},   {3599, "59 min"},  {3600, "1 h"},
        {86399, "23 h"}, {86400, "1 day"}, {172799, "1 day"}, {172800, "2 days"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(duration_words(c.seconds), c.words) << c.seconds;
    }
}

TEST(AgoWordsTest, CountsBackFromNowAndGivesNothingForUnreadableTime) {
    const Now now = at("2026-12-14T11:26:19Z");
    EXPECT_EQ(ago_words("2026-12-14T11:22:19Z", now), "4 min ago");
    EXPECT_EQ(ago_words("2026-12-14T12:22:19+01:00", now), "4 min ago");
    EXPECT_EQ(ago_words("2026-12-14T11:30:00Z", now), "0 s ago");
    EXPECT_EQ(ago_words("yesterday", now), "");
}

TEST(ReasonWordsTest, OneLineSayingWhatWentWrong) {
    struct Case {
        std::string reason;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"timeout", "timeout"},
        {"remote-404", "remote-404"},
        {"nonzero: ", "nonzero: "},
        {"nonzero: fatal: '/r.git' does not appear to be a git repository\nfatal: Could not read "
         "from remote repository.\n\nPlease make sure you have the correct access rights",
         "nonzero: fatal: '/r.git' does not appear to be a git repository"},
        {"nonzero: To /r.git\n ! [rejected]  a-quill -> a-quill (fetch first)\nerror: failed to "
         "push some refs to '/r.git'\nhint: Updates were rejected",
         "nonzero: error: failed to push some refs to '/r.git'"},
        {"nonzero: hint: nothing\n  something odd  \nmore", "nonzero: something odd"},
        // ssh says why; git's last words on an unreadable remote are the same for every cause.
        {"nonzero: root@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from "
         "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
         "repository exists.",
         "nonzero: root@127.0.0.1: Permission denied (publickey)."},
        {"nonzero: remote: closed for the audit\nTo http://h/r.git\n ! [remote rejected] a -> a "
         "(pre-receive hook declined)\nerror: failed to push some refs to 'http://h/r.git'",
         "nonzero: error: failed to push some refs to 'http://h/r.git'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reason_words(c.reason), c.words) << c.reason;
    }
}

TEST(DescribeSyncTest, EachStateInWords) {
    const Now now = at("2026-12-14T11:26:19Z");
    const std::string url = "/srv/remote.git";
    auto settings = [&](SyncState state, std::optional<std::string> remote) {
        SyncSettings s;
        s.state = state;
        s.remote_url = std::move(remote);
        return s;
    };

    SyncSettings backing_off = settings(SyncState::Enabled, url);
    backing_off.consecutive_failures = 3;
    backing_off.last_failure_ts = "2026-12-14T11:22:19Z";
    backing_off.last_failure_reason = "timeout";
    backing_off.next_retry_after_ts = "2026-12-14T11:27:15Z";

    SyncSettings retry_due = backing_off;
    retry_due.consecutive_failures = 1;
    retry_due.next_retry_after_ts = "2026-12-14T11:26:19Z";

    SyncSettings failing = settings(SyncState::Failing, url);
    failing.last_failure_ts = "2026-12-14T11:22:19Z";
    failing.last_failure_reason = "remote-404";

    SyncSettings failing_unknown = settings(SyncState::Failing, std::nullopt);

    struct Case {
        std::string name;
        SyncSettings settings;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"unset", settings(SyncState::Unset, std::nullopt),
         "sync off: never set up (`orv sync enable <url>` turns it on)"},
        {"declined", settings(SyncState::Declined, url),
         "sync off: disabled (`orv sync enable /srv/remote.git` turns it back on)"},
        {"remind-later", settings(SyncState::RemindLater, std::nullopt),
         "sync off: set-up postponed (`orv sync enable <url>` turns it on)"},
        {"enabled, clean", settings(SyncState::Enabled, url),
         "sync enabled to /srv/remote.git; last push ok"},
        {"enabled without url", settings(SyncState::Enabled, std::nullopt),
         "sync enabled, but no remote is set: run `orv sync enable <url>`"},
        {"backing off", backing_off,
         "sync enabled to /srv/remote.git; 3 failures, last 4 min ago: timeout; next try in 56 s"},
        {"retry due", retry_due,
         "sync enabled to /srv/remote.git; 1 failure, last 4 min ago: timeout; next try with "
         "the next commit or `orv sync now`"},
        {"failing", failing,
         "failing since 2026-12-14T11:22:19Z (4 min ago): remote-404 — run `orv sync enable "
         "/srv/remote.git` again once the remote exists"},
        {"failing, nothing recorded", failing_unknown,
         "failing: unknown reason — run `orv sync enable <url>` again once the remote exists"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_sync(c.settings, now), c.words) << c.name;
    }
}

}  // namespace
}  // namespace orv::cli
