// The sync against smart HTTP with basic authentication: lighttpd running git http-backend on the
// loopback interface, started and stopped by the tests. Credentials come from a credential
// helper that answers without asking; everything that would need a person fails at once.
// Linux only (tests/sync/CMakeLists.txt): Wine cannot start the server, a Linux program, as a
// child of a Windows program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/reason_text.hpp>
#include <orv/sync/set_aside.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/german_caller.hpp"
#include "support/git_query.hpp"
#include "support/http_server.hpp"
#include "support/process_probe.hpp"
#include "support/remote_sync.hpp"
#include "support/server_process.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using orv::testing::children_by_parent;
using orv::testing::commit_quill;
using orv::testing::enable_sync_to;
using orv::testing::ensure_quill;
using orv::testing::expect_clean_record;
using orv::testing::expect_commits_travel;
using orv::testing::expect_parts_in_order;
using orv::testing::FailedSync;
using orv::testing::FakeGit;
using orv::testing::fixture_git;
using orv::testing::GermanCaller;
using orv::testing::git_ok;
using orv::testing::gone_within;
using orv::testing::HttpServer;
using orv::testing::is_running;
using orv::testing::read_text;
using orv::testing::shell_quoted;
using orv::testing::sync_once_to;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::WaitingAskpass;
using orv::testing::with_test_identity;
using orv::testing::write_script;
using orv::testing::write_text;
using owlery::SyncState;

// Live processes whose command line holds `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& [parent, pid] : children_by_parent()) {
        std::string command = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos && is_running(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

class SyncHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = HttpServer::missing_reason()) {
            GTEST_SKIP() << *missing;
        }
        server_.emplace(server_dir_.path());
        ASSERT_TRUE(server_->ready()) << "lighttpd did not come up:\n" << server_->log();
        remote_ = server_->repos() / "remote.git";
        scenario::init_bare_remote(remote_);
    }

    // The credential helper "store", reading `user` and `password` for this server from a file,
    // in the git configuration of `home`; nothing at all when `user` is empty. More lines of
    // configuration may follow.
    void use_credentials(const TestHome& home, const std::string& user, const std::string& password,
                         const std::string& more_config = "") {
        std::string config = more_config;
        if (!user.empty()) {
            const fs::path file = home.root() / "credentials";
            const std::string at = password.empty() ? user : user + ":" + password;
            write_text(file,
                       "http://" + at + "@127.0.0.1:" + std::to_string(server_->port()) + "\n");
            config += "[credential]\n\thelper = store --file=" + file.string() + "\n";
        }
        write_text(home.root() / "gitconfig", config);
    }
    void use_right_credentials(const TestHome& home) {
        // The password has spaces: the file holds it as a URL does.
        use_credentials(home, std::string(HttpServer::kUser), "right%20horse%20battery");
    }

    std::string url(std::string_view name) const { return server_->url(name); }
    std::string host() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    TempDir server_dir_;
    TestHome home_;
    fs::path remote_;
    WaitingAskpass askpass_;
    std::optional<HttpServer> server_;  // last: stopped first
};

TEST_F(SyncHttpTest, RightCredentialsFromAHelperCarryPushFetchAndRebase) {
    use_right_credentials(home_);
    expect_commits_travel(home_.root(), url("remote.git"), remote_);
    EXPECT_FALSE(askpass_.ran());
}

// A credential helper program that answers every question with these lines and nothing else,
// and forgets nothing when git reports them wrong.
std::string answering_helper(const std::string& lines) {
    return "[credential]\n\thelper = \"!f() { test \\\"$1\\\" = get && " + lines + "; }; f\"\n";
}

// Whatever the session offers (SSH_ASKPASS with DISPLAY, GIT_ASKPASS, core.askPass: programs that
// wait for a person), a sync that lacks the right credentials fails at once with git's reason:
// the push's, which comes last and is the one recorded.
TEST_F(SyncHttpTest, WrongOrMissingCredentialsFailAtOnceWithoutAPrompt) {
    struct Case {
        std::string name;
        std::string config;
        std::string reason;
    };
    const std::string endpoint = url("remote.git") + "/";
    const std::string port = std::to_string(server_->port());
    const std::string no_user =
        "nonzero: fatal: could not read Username for '" + host() + "': terminal prompts disabled";
    const std::string refused = "nonzero: fatal: Authentication failed for '" + endpoint + "'";
    const fs::path stored = home_.root() / "stored-credentials";
    write_text(stored, "http://agent:wrong@127.0.0.1:" + port + "\n");
    const std::vector<Case> cases = {
        {"a helper with the wrong password",
         answering_helper("echo username=agent && echo password=wrong"), refused},
        {"a helper with another user",
         answering_helper("echo username=intruder && echo 'password=right horse battery'"),
         refused},
        {"a helper that knows the user only", answering_helper("echo username=agent"),
         "nonzero: fatal: could not read Password for 'http://agent@127.0.0.1:" + port +
             "': terminal prompts disabled"},
        // "store" erases what the server refused, when the fetch is refused; the push then has
        // no credentials at all.
        {"a stored wrong password",
         "[credential]\n\thelper = store --file=" + stored.string() + "\n", no_user},
        {"no credentials anywhere", "", no_user},
        {"no credentials, core.askPass set",
         "[core]\n\taskPass = " + askpass_.script().string() + "\n", no_user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        write_text(home.root() / "gitconfig", c.config);

        const FailedSync synced = sync_once_to(url("remote.git"));

        EXPECT_EQ(synced.settings.state, SyncState::Enabled);
        EXPECT_EQ(synced.settings.consecutive_failures, 1u);
        EXPECT_EQ(synced.reason, c.reason);
        EXPECT_EQ(last_error_line(synced.reason), c.reason.substr(std::string("nonzero: ").size()));
        EXPECT_FALSE(askpass_.ran());
        EXPECT_EQ(scenario::remote_log(remote_, "a-quill"), "");
    }
}

// git words an HTTP 404 as "repository '<url>' not found", which no marker holds; it is taken as
// a missing remote all the same (sync stopped), since only a 404 gets those words.
TEST_F(SyncHttpTest, AMissingRepositoryStopsTheSync) {
    use_right_credentials(home_);
    const platform::Finished asked = fixture_git(home_.root(), {"ls-remote", url("absent.git")});
    ASSERT_FALSE(asked.status.success());
    EXPECT_EQ(asked.err, "fatal: repository '" + url("absent.git") + "/' not found\n");
    EXPECT_TRUE(is_remote_missing(asked.err));

    const FailedSync synced = sync_once_to(url("absent.git"));

    EXPECT_EQ(synced.settings.state, SyncState::Failing);
    EXPECT_EQ(synced.reason, "remote-404");
    EXPECT_EQ(synced.settings.consecutive_failures, 0u);
    EXPECT_FALSE(fs::exists(server_->repos() / "absent.git"));
}

// The same for a caller whose git speaks German: git's words for the 404 are translated there
// ("Repository '<url>' nicht gefunden"), but not in the library's own runs.
TEST_F(SyncHttpTest, MissingRepositoryStopsSyncForAGermanCaller) {
    use_right_credentials(home_);
    const GermanCaller german;
    if (!german.git_speaks_german()) {
        GTEST_SKIP() << "git on this machine has no German messages";
    }

    const FailedSync synced = sync_once_to(url("absent.git"));

    EXPECT_EQ(synced.settings.state, SyncState::Failing);
    EXPECT_EQ(synced.reason, "remote-404");
}

// The remote refused the branch itself: the agent is set aside with the refusal in its own record,
// and the home's record, which the remote answered, stays clean.
TEST_F(SyncHttpTest, RejectingHookIsANamedFailureWithItsMessage) {
    use_right_credentials(home_);
    write_script(remote_ / "hooks" / "pre-receive",
                 "echo 'pushes to a-quill are closed for the audit' >&2\nexit 1\n");

    FailedSync synced = sync_once_to(url("remote.git"));
    const std::optional<SetAside> aside = set_aside_record(owlery::agent_worktree_dir("quill"));
    ASSERT_TRUE(aside.has_value());
    synced.reason = aside->reason;

    EXPECT_EQ(synced.settings.state, SyncState::Enabled);
    EXPECT_EQ(synced.settings.consecutive_failures, 0u);
    EXPECT_EQ(synced.settings.last_failure_reason, std::nullopt);
    EXPECT_EQ(aside->refusals, 1u);
    expect_parts_in_order(synced.reason,
                          {"nonzero: remote: pushes to a-quill are closed for the audit",
                           "\nTo " + url("remote.git") + "\n",
                           " ! [remote rejected] a-quill -> a-quill (pre-receive hook declined)\n"
                           "error: failed to push some refs to '" +
                               url("remote.git") + "'"});
    EXPECT_TRUE(synced.reason.ends_with("'")) << synced.reason;
    EXPECT_EQ(last_error_line(synced.reason),
              "error: failed to push some refs to '" + url("remote.git") + "'");
    EXPECT_EQ(scenario::remote_log(remote_, "a-quill"), "");
}

// The server stops answering in the middle of a push: the pre-receive hook pauses (SIGSTOP)
// lighttpd once the pack is in. The run ends at its limit, and neither git nor its HTTP helper
// (git-remote-http, which holds the connection) is left running. The push is run_git's own, with
// a short limit: the sync's 30 s is shown over ssh.
TEST_F(SyncHttpTest, SilentServerEndsAtTheLimitLeavingNothingRunning) {
    use_right_credentials(home_);
    enable_sync_to(url("remote.git"));
    const fs::path worktree = ensure_quill();
    ASSERT_NO_FATAL_FAILURE(commit_quill("one\n", "before the pause"));
    expect_clean_record(owlery::load_sync_settings());
    // A commit of its own, outside the library, so that the push below has something to send.
    write_text(worktree / "test.md", "two\n");
    ASSERT_TRUE(git_ok(worktree, with_test_identity({"commit", "-q", "-am", "into the pause"})));

    TempDir pid_dir;
    const fs::path git_pids = pid_dir.path() / "git";
    const fs::path paused = pid_dir.path() / "paused";
    write_script(remote_ / "hooks" / "pre-receive", "kill -STOP " + std::to_string(server_->pid()) +
                                                        "\ntouch " + shell_quoted(paused.string()) +
                                                        "\n");
    FakeGit git({{"", {"append-pid", git_pids.string(), "exec-git"}}});
    const auto limit = 3s;
    const auto started = std::chrono::steady_clock::now();
    const auto pushed = git::run_git(
        {.args = {"-C", worktree.string(), "push", "origin", "a-quill"}, .limit = limit});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(fs::exists(paused)) << "the hook did not pause the server";
    EXPECT_EQ(pushed, std::unexpected(git::GitError{git::TimedOut{}}));
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 5s);
    std::istringstream lines(read_text(git_pids));
    for (pid_t pid = 0; lines >> pid;) {
        EXPECT_TRUE(gone_within(pid, 2s)) << "git " << pid << " is still running";
    }
    EXPECT_EQ(processes_mentioning(url("remote.git")), std::vector<pid_t>{});
}

}  // namespace
}  // namespace orv::sync
