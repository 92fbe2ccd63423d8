// The `orv` program as people and scripts run it: a child process against a home of its own and a
// bare remote on disk, judged by its exit status and what it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/git/clock.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync_fixtures.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun orv(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = ORV_CLI_EXE;
    launch.args = std::move(args);
    auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << ORV_CLI_EXE;
    if (!finished) {
        return {};
    }
    EXPECT_FALSE(finished->status.by_signal) << "ended by signal " << finished->status.code;
    return {finished->status.code, finished->out, finished->err};
}

// The line of `orv status` that begins with "sync:  ", without that label.
std::string sync_line(const std::string& status) {
    constexpr std::string_view kLabel = "\nsync:  ";
    const std::size_t start = status.find(kLabel);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t from = start + kLabel.size();
    return status.substr(from, status.find('\n', from) - from);
}

std::string timestamp(std::chrono::seconds from_now) {
    return git::format_rfc3339(std::chrono::system_clock::now() + from_now);
}

class OrvProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { scenario::init_bare_remote(remote_); }

    std::string url() const { return platform::path_to_utf8_lossy(remote_); }
    std::string home() const { return platform::path_to_utf8_lossy(home_.home()); }
    void write_worktree_file(const std::string& file, const std::string& text) {
        const fs::path worktree = home_.home() / "psyches" / "tracked" / "agents" / "quill";
        fs::create_directories(worktree);
        write_text(worktree / file, text);
    }
    ProgramRun commit(const std::string& file, const std::string& message) {
        write_worktree_file(file, message + "\n");
        return orv({"commit", "quill", file, "-m", message});
    }
    void save(const SyncSettings& settings) {
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    }

    orv::testing::TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

TEST_F(OrvProgramTest, UsageErrorsExitWithTwoAndHelpWithZero) {
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"bogus"},
        {"status", "--nope"},
        {"status", "quill", "bob"},
        {"sync"},
        {"sync", "enable"},
        {"sync", "enable", ""},
        {"commit", "quill", "-m", "no paths"},
        {"commit", "quill", "notes.md"},
    };
    for (const auto& args : usage_errors) {
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args) << run.err;
        EXPECT_FALSE(run.err.empty()) << ::testing::PrintToString(args);
    }
    const ProgramRun help = orv({"--help"});
    EXPECT_EQ(help.code, 0);
    for (std::string_view command : {"status", "sync", "commit", "repair"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << help.out;
    }
    const ProgramRun enable_help = orv({"sync", "enable", "--help"});
    EXPECT_EQ(enable_help.code, 0);
    EXPECT_NE(enable_help.out.find("Clears the failure record"), std::string::npos)
        << enable_help.out;
}

TEST_F(OrvProgramTest, SyncStateInWordsForEveryStoredState) {
    SyncSettings declined;
    declined.state = SyncState::Declined;
    declined.remote_url = "/srv/remote.git";

    SyncSettings backing_off;
    backing_off.state = SyncState::Enabled;
    backing_off.remote_url = "/srv/remote.git";
    backing_off.consecutive_failures = 3;
    backing_off.last_failure_ts = timestamp(std::chrono::seconds(-270));
    backing_off.last_failure_reason = "timeout";
    backing_off.next_retry_after_ts = timestamp(std::chrono::minutes(210));

    SyncSettings failing;
    failing.state = SyncState::Failing;
    failing.remote_url = "/srv/remote.git";
    failing.last_failure_ts = "2020-01-01T00:00:00Z";
    failing.last_failure_reason = "remote-404";

    struct Case {
        std::string name;
        std::optional<SyncSettings> settings;
        std::string words;  // the whole line, or its start for the failing case
    };
    const std::vector<Case> cases = {
        {"no settings file", std::nullopt,
         "sync off: never set up (`orv sync enable <url>` turns it on)"},
        {"declined", declined,
         "sync off: disabled (`orv sync enable /srv/remote.git` turns it back on)"},
        {"backing off", backing_off,
         "sync enabled to /srv/remote.git; 3 failures, last 4 min ago: timeout; next try in 3 h"},
        {"failing", failing, "failing since 2020-01-01T00:00:00Z ("},
    };
    for (const Case& c : cases) {
        orv::testing::TestHome home;
        if (c.settings) {
            save(*c.settings);
        }
        const ProgramRun run = orv({"status"});
        ASSERT_EQ(run.code, 0) << c.name << run.err;
        EXPECT_TRUE(run.out.starts_with("home:  " + platform::path_to_utf8_lossy(home.home())))
            << run.out;
        if (c.name == "failing") {
            const std::string line = sync_line(run.out);
            EXPECT_TRUE(line.starts_with(c.words)) << line;
            EXPECT_TRUE(
                line.ends_with(" days ago): remote-404 — run `orv sync enable "
                               "/srv/remote.git` again once the remote exists"))
                << line;
        } else {
            EXPECT_EQ(sync_line(run.out), c.words) << c.name;
        }
        EXPECT_NE(run.out.find("no agents yet"), std::string::npos) << run.out;
    }
}

TEST_F(OrvProgramTest, EnableCommitAndStatusAgainstARealRemote) {
    ProgramRun enabled = orv({"sync", "enable", url()});
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "sync enabled to " + url() + "\n");

    const ProgramRun committed = commit("notes.md", "first notes");
    ASSERT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(committed.out,
              "committed to a-quill\nsync: sync enabled to " + url() + "; last push ok\n");
    EXPECT_NE(scenario::remote_log(remote_, "a-quill").find("first notes"), std::string::npos);

    write_worktree_file("draft.md", "not yet\n");
    const ProgramRun status = orv({"status", "quill"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(sync_line(status.out), "sync enabled to " + url() + "; last push ok");
    for (std::string_view expected :
         {"\nagent quill\n", "  branch:       a-quill\n", "): first notes\n",
          "  changes:      0 uncommitted, 1 untracked\n",
          "  remote:       up to date with origin/a-quill\n"}) {
        EXPECT_NE(status.out.find(expected), std::string::npos) << expected << "\n" << status.out;
    }

    const ProgramRun disabled = orv({"sync", "disable"});
    ASSERT_EQ(disabled.code, 0) << disabled.err;
    EXPECT_EQ(disabled.out,
              "sync: sync off: disabled (`orv sync enable " + url() + "` turns it back on)\n");
}

TEST_F(OrvProgramTest, MissingRemoteBacksOffInWordsAndSyncNowTriesAtOnce) {
    const std::string gone = platform::path_to_utf8_lossy(home_.root() / "gone.git");
    ASSERT_EQ(orv({"sync", "enable", gone}).code, 0);
    const ProgramRun committed = commit("notes.md", "notes");
    ASSERT_EQ(committed.code, 0) << committed.err;  // the sync never fails a commit

    const std::string expected_start = "sync enabled to " + gone + "; 1 failure, last ";
    const std::string expected_reason =
        ": nonzero: fatal: '" + gone + "' does not appear to be a git repository; next try in ";
    const std::string line = sync_line(orv({"status"}).out);
    EXPECT_TRUE(line.starts_with(expected_start)) << line;
    EXPECT_NE(line.find(expected_reason), std::string::npos) << line;

    // Inside the back-off window a sync now still runs, fails and is counted.
    const ProgramRun now = orv({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_TRUE(now.err.starts_with("orv: quill: git failed: fatal: '" + gone + "'")) << now.err;
    EXPECT_NE(now.out.find("; 2 failures, last "), std::string::npos) << now.out;
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 2u);

    // Once the remote exists, sync now brings the branch there and clears the record.
    scenario::init_bare_remote(home_.root() / "gone.git");
    const ProgramRun recovered = orv({"sync", "now", "quill"});
    EXPECT_EQ(recovered.code, 0) << recovered.err;
    EXPECT_EQ(recovered.out, "quill: pushed\nsync: sync enabled to " + gone + "; last push ok\n");
    EXPECT_NE(scenario::remote_log(home_.root() / "gone.git", "a-quill").find("notes"),
              std::string::npos);
}

TEST_F(OrvProgramTest, RemoteThatSaysNotFoundStopsSyncWithTheWayBackInWords) {
    orv::testing::FakeGit not_found(
        {orv::testing::on_argument("push",
                                   {"err", "remote: Repository not found.\n", "exit", "128"}),
         {"", orv::testing::pass_to_git()}});
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    ASSERT_EQ(commit("notes.md", "notes").code, 0);

    const std::string line = sync_line(orv({"status"}).out);
    EXPECT_TRUE(line.starts_with("failing since ")) << line;
    EXPECT_TRUE(line.ends_with(" s ago): remote-404 — run `orv sync enable " + url() +
                               "` again once the remote exists"))
        << line;

    const ProgramRun now = orv({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_TRUE(now.err.starts_with("orv: nothing synced: failing since ")) << now.err;
}

TEST_F(OrvProgramTest, FailedOperationsExitWithOneAndTheLibrarysMessage) {
    const ProgramRun missing = orv({"commit", "quill", "missing.md", "-m", "nothing there"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.starts_with("orv: git failed: fatal: pathspec 'missing.md'"))
        << missing.err;
    EXPECT_TRUE(missing.err.ends_with("\n") && !missing.err.ends_with("\n\n")) << missing.err;
    EXPECT_EQ(missing.out, "");

    const ProgramRun invalid = orv({"commit", "no such", "notes.md", "-m", "x"});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_EQ(invalid.err, "orv: invalid id: no such (must match [A-Za-z0-9_-]+)\n");

    const ProgramRun unknown = orv({"status", "ghost"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "orv: no agent ghost in " + home() + "\n");

    const ProgramRun off = orv({"sync", "now"});
    EXPECT_EQ(off.code, 1);
    EXPECT_EQ(off.err,
              "orv: nothing synced: sync off: never set up (`orv sync enable <url>` turns it "
              "on)\n");
}

TEST_F(OrvProgramTest, JsonStatusParsesBackWithItsStableMembers) {
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    ASSERT_EQ(commit("notes.md", "first notes").code, 0);
    write_worktree_file("draft.md", "not yet\n");

    const ProgramRun run = orv({"status", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["home"], home());
    EXPECT_EQ(json["sync"]["state"], "enabled");
    EXPECT_EQ(json["sync"]["remote_url"], url());
    EXPECT_EQ(json["sync"]["consecutive_failures"], 0);
    EXPECT_TRUE(json["sync"]["last_failure_reason"].is_null());
    EXPECT_TRUE(json["sync"]["next_retry_after_ts"].is_null());
    EXPECT_EQ(json["sync"]["summary"], "sync enabled to " + url() + "; last push ok");
    ASSERT_EQ(json["agents"].size(), 1u);
    const auto& agent = json["agents"][0];
    EXPECT_EQ(agent["id"], "quill");
    EXPECT_TRUE(agent["has_worktree"].get<bool>());
    EXPECT_EQ(agent["branch"], "a-quill");
    EXPECT_EQ(agent["last_commit"]["subject"], "first notes");
    EXPECT_TRUE(git::parse_rfc3339(agent["last_commit"]["time"].get<std::string>()).has_value());
    EXPECT_EQ(agent["uncommitted"], 0);
    EXPECT_EQ(agent["untracked"], 1);
    EXPECT_EQ(agent["remote"]["branch"], "origin/a-quill");
    EXPECT_EQ(agent["remote"]["ahead"], 0);
    EXPECT_EQ(agent["remote"]["behind"], 0);
    EXPECT_TRUE(agent["stash"].is_array() && agent["stash"].empty());
    EXPECT_TRUE(agent["salvage"].is_array() && agent["salvage"].empty());
    EXPECT_TRUE(agent["problems"].is_array() && agent["problems"].empty());
}

TEST_F(OrvProgramTest, RepairReportsWhatItDid) {
    const ProgramRun fresh = orv({"repair"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "repository: created " + home() +
                             "/psyches/tracked/seed\n"
                             "legacy layout: nothing to migrate\nno agents\n");

    ASSERT_EQ(commit("notes.md", "notes").code, 0);
    fs::remove_all(home_.home() / "psyches" / "tracked" / "agents" / "quill");
    const ProgramRun again = orv({"repair"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out,
              "repository: present " + home() +
                  "/psyches/tracked/seed\n"
                  "legacy layout: nothing to migrate\nquill: worktree added from its branch\n");
}

}  // namespace
}  // namespace orv::cli
