#include <orv/cli/words.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <orv/git/clock.hpp>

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

TEST(GitWordsTest, OneLineOfGitsSayingWhatWentWrong) {
    struct Case {
        std::string reason;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"timeout", "timeout"},
        {"remote-404", "remote-404"},
        {"nonzero: ", "git gave no reason"},
        {"nonzero: fatal: '/r.git' does not appear to be a git repository\nfatal: Could not read "
         "from remote repository.\n\nPlease make sure you have the correct access rights",
         "fatal: '/r.git' does not appear to be a git repository"},
        {"nonzero: To /r.git\n ! [rejected]  a-quill -> a-quill (fetch first)\nerror: failed to "
         "push some refs to '/r.git'\nhint: Updates were rejected",
         "error: failed to push some refs to '/r.git'"},
        {"nonzero: hint: nothing\n  something odd  \nmore", "something odd"},
        // ssh says why; git's last words on an unreadable remote are the same for every cause.
        {"nonzero: root@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from "
         "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
         "repository exists.",
         "root@127.0.0.1: Permission denied (publickey)."},
        // A URL git printed with its password keeps no password here.
        {"nonzero: fatal: unable to access 'https://bob:hunter2@h/r.git/': Could not resolve host",
         "fatal: unable to access 'https://h/r.git/': Could not resolve host"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(git_words(c.reason), c.words) << c.reason;
    }
}

// Each recorded reason reads as what went wrong and what to do, with nothing of the stored form
// ("nonzero:", "remote-404") left in the words.
TEST(ExplainReasonTest, EachReasonHasASentenceAndANextStep) {
    struct Case {
        std::string reason;
        std::string url;
        std::string what;
        std::string next_holds;
    };
    const std::vector<Case> cases = {
        {"timeout", "/r.git", "the remote did not answer in time", "Check the network"},
        {"spawn-failed", "/r.git", "git could not be started", "Install git"},
        {"remote-404", "https://bob:pw@h/r.git",
         "the remote repository is gone (the server says it does not exist)",
         "`orv sync enable https://h/r.git`"},
        {"io: No space left on device", "/r.git",
         "the sync could not read or write its own files (No space left on device)", "disk space"},
        {"nonzero: fatal: could not read Username for 'https://h': terminal prompts disabled",
         "https://h/r.git",
         "the remote asks for a user name and password, and the sync cannot ask you",
         "credential helper"},
        {"nonzero: fatal: Authentication failed for 'https://h/r.git/'", "https://h/r.git",
         "the remote refused the stored user name and password (or token)", "credential"},
        {"nonzero: Host key verification failed.\r\nfatal: Could not read from remote repository.",
         "git@example.com:me/notes.git", "ssh does not know the remote host's key yet",
         "Run `ssh git@example.com` once"},
        {"nonzero: Host key verification failed.", "ssh://git@example.com:2222/me/notes.git",
         "ssh does not know the remote host's key yet", "`ssh -p 2222 git@example.com`"},
        {"nonzero: git@h: Permission denied (publickey).\nfatal: Could not read from remote "
         "repository.",
         "git@h:r.git", "the ssh server refused your key", "ssh-add"},
        {"nonzero: ssh: Could not resolve hostname h: Name or service not known", "h:r.git",
         "the remote's host name cannot be found", "Check the URL"},
        {"nonzero: fatal: '/gone.git' does not appear to be a git repository", "/gone.git",
         "there is no git repository at /gone.git", "`orv sync enable NEW-URL`"},
        {"nonzero: ! [remote rejected] a-quill -> a-quill (pre-receive hook declined)\nerror: "
         "failed to push some refs to '/r.git'",
         "/r.git",
         "the remote refused the push (git said: error: failed to push some refs to '/r.git')",
         "rules"},
        {"nonzero: fatal: something new", "/r.git", "git failed (fatal: something new)",
         "`orv sync now`"},
        // A remote on a USB stick or a share: git's verdict comes last, its advice before it.
        {"nonzero: fatal: detected dubious ownership in repository at '/mnt/usb/notes.git'\nTo "
         "add an exception for this directory, call:\n\n\tgit config --global --add "
         "safe.directory /mnt/usb/notes.git\nfatal: Could not read from remote repository.\n\n"
         "Please make sure you have the correct access rights\nand the repository exists.\n",
         "/mnt/usb/notes.git",
         "git will not use the repository at /mnt/usb/notes.git: it belongs to another account, "
         "or lies on a disk that records no owner (exFAT, FAT32, a network share)",
         "If you trust it, run `git config --global --add safe.directory /mnt/usb/notes.git`, "
         "then `orv sync now`."},
    };
    for (const Case& c : cases) {
        const ReasonWords words = explain_reason(c.reason, c.url);
        EXPECT_EQ(words.what, c.what) << c.reason;
        EXPECT_NE(words.next.find(c.next_holds), std::string::npos) << c.reason << "\n"
                                                                    << words.next;
        EXPECT_EQ(words.what.find("nonzero"), std::string::npos) << c.reason;
        EXPECT_EQ(words.next.find("pw"), std::string::npos) << c.reason;
    }
}

TEST(ClockWordsTest, TimeOfDayTodayAndTheDateOtherwiseOnTheLocalClock) {
    const Clock utc{at("2026-12-14T11:26:19Z"), std::chrono::seconds(0)};
    const Clock tokyo{at("2026-12-14T11:26:19Z"), std::chrono::hours(9)};
    EXPECT_EQ(clock_words("2026-12-14T14:05:59Z", utc), "14:05");
    EXPECT_EQ(clock_words("2026-12-15T00:00:00Z", utc), "2026-12-15 00:00");
    EXPECT_EQ(clock_words("2026-12-14T14:05:00Z", tokyo), "23:05");
    EXPECT_EQ(clock_words("2026-12-14T15:05:00Z", tokyo), "2026-12-15 00:05");
    EXPECT_EQ(clock_words("not a time", utc), "");
}

TEST(SecretsTest, APasswordInAUrlIsNeverShown) {
    struct Case {
        std::string text;
        std::string shown;
        bool has_password;
    };
    const std::vector<Case> cases = {
        {"https://bob:hunter2@example.com/me/notes.git", "https://example.com/me/notes.git", true},
        {"https://bob@example.com/notes.git", "https://bob@example.com/notes.git", false},
        {"ssh://git@example.com:2222/notes.git", "ssh://git@example.com:2222/notes.git", false},
        {"git@example.com:me/notes.git", "git@example.com:me/notes.git", false},
        {"/srv/remote.git", "/srv/remote.git", false},
        {"https://tok:x-oauth@h", "https://h", true},
        {"https://a:b@c@h/r.git", "https://h/r.git", true},
        {"in 'https://u:p@h/a' and 'http://v:q@g/b'", "in 'https://h/a' and 'http://g/b'", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(without_secrets(c.text), c.shown) << c.text;
        EXPECT_EQ(url_has_password(c.text), c.has_password) << c.text;
    }
}

TEST(DescribeSyncTest, EachStateInWords) {
    const Clock clock{at("2026-12-14T11:26:19Z"), std::chrono::seconds(0)};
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
    backing_off.next_retry_after_ts = "2026-12-14T14:05:00Z";

    SyncSettings retry_due = backing_off;
    retry_due.consecutive_failures = 1;
    retry_due.next_retry_after_ts = "2026-12-14T11:26:19Z";

    SyncSettings failing = settings(SyncState::Failing, "https://bob:pw@h/r.git");
    failing.last_failure_ts = "2026-12-14T11:22:19Z";
    failing.last_failure_reason = "remote-404";

    SyncSettings failing_unknown = settings(SyncState::Failing, std::nullopt);

    struct Case {
        std::string name;
        SyncSettings settings;
        bool pushed_yet;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"unset", settings(SyncState::Unset, std::nullopt), false,
         "off: never set up (`orv sync enable URL` turns it on)"},
        {"declined", settings(SyncState::Declined, url), false,
         "off: disabled (`orv sync enable /srv/remote.git` turns it back on)"},
        {"remind-later", settings(SyncState::RemindLater, std::nullopt), false,
         "off: set-up postponed (`orv sync enable URL` turns it on)"},
        {"enabled, pushed", settings(SyncState::Enabled, url), true,
         "on, to /srv/remote.git; last push ok"},
        {"enabled, nothing pushed yet", settings(SyncState::Enabled, url), false,
         "on, to /srv/remote.git; nothing pushed yet (the next commit or `orv sync now` "
         "pushes)"},
        {"enabled without url", settings(SyncState::Enabled, std::nullopt), false,
         "on, but no remote is set: run `orv sync enable URL`"},
        {"backing off", backing_off, true,
         "on, to /srv/remote.git; the last 3 syncs failed (4 min ago): the remote did not answer "
         "in time. Check the network and that the remote host is up. Retried with the next "
         "commit after 14:05, or now by `orv sync now`."},
        {"retry due", retry_due, true,
         "on, to /srv/remote.git; the last sync failed (4 min ago): the remote did not answer in "
         "time. Check the network and that the remote host is up. Retried with the next commit, "
         "or now by `orv sync now`."},
        {"failing", failing, true,
         "stopped 4 min ago (11:22): the remote repository is gone (the server says it does not "
         "exist). If it moved, run `orv sync enable NEW-URL` with the new URL; once it exists "
         "again, `orv sync enable https://h/r.git`. Nothing is synced until then."},
        {"failing, nothing recorded", failing_unknown, false,
         "stopped: for an unknown reason. Nothing is synced until `orv sync enable URL` turns it "
         "back on."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_sync(c.settings, clock, c.pushed_yet), c.words) << c.name;
    }
}

TEST(WrapTest, WordsFitTheWidthAndExamplesKeepTheirLines) {
    EXPECT_EQ(wrap("one two three four", 9), "one two\nthree\nfour");
    EXPECT_EQ(wrap("one two three", 9, 2), "one two\n  three");
    EXPECT_EQ(wrap("Example:\n  orv commit quill notes.md -m \"a long message\"", 10),
              "Example:\n  orv commit quill notes.md -m \"a long message\"");
    EXPECT_EQ(wrap("averyveryverylongword x", 5), "averyveryverylongword\nx");
    // Columns are scalar values, not bytes: "…" is one.
    EXPECT_EQ(wrap("syncing quill\u2026 now", 14), "syncing quill\u2026\nnow");
}

}  // namespace
}  // namespace orv::cli
