// The sync against OpenSSH's sshd on the loopback interface, started and stopped by the tests:
// what works, what fails at once and with which words, and a server that stops answering.
// Linux only (tests/sync/CMakeLists.txt): Wine cannot start the server, a Linux program, as a
// child of a Windows program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <orv/owlery/settings.hpp>
#include <orv/platform/process.hpp>
#include <orv/sync/bookkeeping.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/process_probe.hpp"
#include "support/remote_sync.hpp"
#include "support/scoped_env.hpp"
#include "support/search_path.hpp"
#include "support/ssh_server.hpp"
#include "support/test_home.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using orv::testing::commit_quill;
using orv::testing::enable_sync_to;
using orv::testing::ensure_quill;
using orv::testing::expect_clean_record;
using orv::testing::expect_commits_travel;
using orv::testing::expect_parts_in_order;
using orv::testing::FailedSync;
using orv::testing::FakeGit;
using orv::testing::find_program;
using orv::testing::fixture_git;
using orv::testing::gone_within;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::shell_quoted;
using orv::testing::SshServer;
using orv::testing::sync_once_to;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::WaitingAskpass;
using orv::testing::write_script;
using orv::testing::write_text;
using owlery::SyncState;

const std::string kCouldNotRead =
    "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct "
    "access rights\nand the repository exists.";

class SyncSshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = SshServer::missing_reason()) {
            GTEST_SKIP() << *missing;
        }
        server_.emplace(server_dir_.path());
        ASSERT_TRUE(server_->ready()) << "sshd did not come up:\n" << server_->log();
        scenario::init_bare_remote(remote_);
    }

    std::string url(const fs::path& repo) const { return server_->url(repo); }
    void use_ssh_command(const std::string& command) {
        ssh_command_.emplace("GIT_SSH_COMMAND", command);
    }
    std::string client_command(const fs::path& identity, const fs::path& known_hosts) const {
        return SshServer::client_command("ssh", identity, known_hosts);
    }

    TempDir server_dir_;
    TestHome home_;
    fs::path remote_ = home_.root() / "served" / "remote.git";
    WaitingAskpass askpass_;
    ScopedEnv user_ssh_{"GIT_SSH", std::nullopt};
    // The last member, so the first to go: the server is stopped before anything else is undone.
    std::optional<ScopedEnv> ssh_command_{std::in_place, "GIT_SSH_COMMAND", std::nullopt};
    std::optional<SshServer> server_;
};

TEST_F(SyncSshTest, PushFetchAndRebaseWork) {
    use_ssh_command(client_command(server_->identity(), server_->known_hosts()));
    expect_commits_travel(home_.root(), url(remote_), remote_);
    EXPECT_FALSE(askpass_.ran());
}

// Each refusal ends the sync at once with ssh's reason and git's, and never runs the askpass
// program the session offers: ssh would run it, with no terminal, to ask for a passphrase or
// whether to trust a new host key, and it would wait for the whole time limit.
TEST_F(SyncSshTest, RefusedConnectionsFailAtOnceWithTheirReason) {
    const std::string denied = SshServer::user() + "@127.0.0.1: Permission denied (publickey).";
    struct Case {
        std::string name;
        fs::path identity;
        fs::path known_hosts;
        std::vector<std::string> reason_parts;
    };
    const std::vector<Case> cases = {
        {"a key the server does not know",
         server_->unknown_identity(),
         server_->known_hosts(),
         {"nonzero: " + denied, kCouldNotRead}},
        {"an authorised key locked with a passphrase",
         server_->locked_identity(),
         server_->known_hosts(),
         {"nonzero: " + denied, kCouldNotRead}},
        {"a host key that is not on record",
         server_->identity(),
         server_->no_known_hosts(),
         {"nonzero: Host key verification failed.", kCouldNotRead}},
        {"another host key on record for the server",
         server_->identity(),
         server_->other_known_hosts(),
         {"nonzero: @@@@", "REMOTE HOST IDENTIFICATION HAS CHANGED!",
          "Host key verification failed.", kCouldNotRead}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        const fs::path remote = home.root() / "remote.git";
        scenario::init_bare_remote(remote);
        use_ssh_command(client_command(c.identity, c.known_hosts));

        const FailedSync synced = sync_once_to(url(remote));

        EXPECT_EQ(synced.settings.state, SyncState::Enabled);
        EXPECT_EQ(synced.settings.consecutive_failures, 1u);
        expect_parts_in_order(synced.reason, c.reason_parts);
        EXPECT_TRUE(synced.reason.ends_with(kCouldNotRead)) << synced.reason;
        EXPECT_FALSE(askpass_.ran());
        EXPECT_EQ(scenario::remote_log(remote, "a-quill"), "");
    }
}

// A repository that does not exist is taken as missing (sync stopped: "failing", "remote-404")
// exactly when the server's words hold a missing-remote marker. git on a plain ssh server says
// "does not appear to be a git repository", which they do not hold (git says the same of a local
// path that is merely not mounted now); a hosting service says "Repository not found".
TEST_F(SyncSshTest, MissingOnlyWhenTheServerSaysSo) {
    struct Case {
        std::string name;
        fs::path identity;
        std::string server_says;
        bool missing;
    };
    const fs::path absent = home_.root() / "served" / "absent.git";
    const std::vector<Case> cases = {
        {"git on an ssh server", server_->identity(),
         "fatal: '" + absent.string() + "' does not appear to be a git repository\n", false},
        {"a hosting service", server_->hosted_identity(), "ERROR: Repository not found.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        use_ssh_command(client_command(c.identity, server_->known_hosts()));
        // The server's own words, as a push gets them.
        const platform::Finished asked = fixture_git(home.root(), {"ls-remote", url(absent)});
        ASSERT_FALSE(asked.status.success());
        EXPECT_EQ(asked.err, c.server_says + kCouldNotRead + "\n");
        EXPECT_EQ(is_remote_missing(asked.err), c.missing);

        const FailedSync synced = sync_once_to(url(absent));

        if (c.missing) {
            EXPECT_EQ(synced.settings.state, SyncState::Failing);
            EXPECT_EQ(synced.reason, "remote-404");
            EXPECT_EQ(synced.settings.consecutive_failures, 0u);
        } else {
            EXPECT_EQ(synced.settings.state, SyncState::Enabled);
            EXPECT_EQ(synced.reason, "nonzero: " + c.server_says + kCouldNotRead);
            EXPECT_EQ(synced.settings.consecutive_failures, 1u);
        }
        EXPECT_FALSE(fs::exists(absent));
    }
}

// With no ssh command of the user's, the library's git runs ssh in batch mode; an OpenSSH command
// the user chose in core.sshCommand is used with its options and BatchMode too; a program named
// in GIT_SSH is used as it is. The ssh found on the search path
// here is a stand-in that notes its arguments and runs the real ssh towards the test's server.
TEST_F(SyncSshTest, BatchModeForOpenSshAndTheUsersProgramAsItIs) {
    const std::string real_ssh = find_program("ssh").value_or(fs::path("/usr/bin/ssh")).string();
    TempDir bin_dir;
    const fs::path log = bin_dir.path() / "ssh.log";
    const fs::path stand_in = bin_dir.path() / "ssh";
    write_script(stand_in, "printf '%s\\n' \"$*\" >> " + shell_quoted(log.string()) + "\nexec " +
                               SshServer::client_command(real_ssh, server_->identity(),
                                                         server_->known_hosts()) +
                               " \"$@\"\n");
    ScopedEnv path("PATH", bin_dir.path().string() + ":/usr/local/bin:/usr/bin:/bin");

    struct Case {
        std::string name;
        std::optional<std::string> core_ssh_command;
        std::optional<std::string> git_ssh;
        bool batch_mode;
    };
    const std::vector<Case> cases = {
        {"no ssh command chosen", std::nullopt, std::nullopt, true},
        {"core.sshCommand", stand_in.string() + " -o ConnectTimeout=20", std::nullopt, true},
        {"GIT_SSH", std::nullopt, stand_in.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        const fs::path remote = home.root() / "remote.git";
        scenario::init_bare_remote(remote);
        if (c.core_ssh_command) {
            write_text(home.root() / "gitconfig",
                       "[core]\n\tsshCommand = " + *c.core_ssh_command + "\n");
        }
        ScopedEnv git_ssh("GIT_SSH", c.git_ssh);
        write_text(log, "");

        const FailedSync synced = sync_once_to(url(remote));

        expect_clean_record(synced.settings);
        EXPECT_NE(scenario::remote_log(remote, "a-quill").find("first payload"), std::string::npos);
        const std::string runs = read_text(log);
        ASSERT_NE(runs, "");
        EXPECT_EQ(runs.find("-o BatchMode=yes") != std::string::npos, c.batch_mode) << runs;
        if (c.core_ssh_command) {
            EXPECT_NE(runs.find("-o ConnectTimeout=20"), std::string::npos) << runs;
        }
    }
}

// The server stops answering in the middle of a push: a pre-receive hook pauses (SIGSTOP) every
// process of the connection on the server's side, from git-receive-pack up to the sshd that
// accepted it. The push ends at its time limit, and the library leaves neither git nor ssh
// running; the server's paused processes are the fixture's to end.
TEST_F(SyncSshTest, SilentServerEndsAtTheLimitLeavingNothingRunning) {
    TempDir pid_dir;
    const fs::path git_pids = pid_dir.path() / "git";
    const fs::path ssh_pids = pid_dir.path() / "ssh";
    const fs::path paused = pid_dir.path() / "paused";
    FakeGit git({{"", {"append-pid", git_pids.string(), "exec-git"}}});
    // git runs this through a shell; `exec` keeps the shell's id, which is ssh's then.
    use_ssh_command("echo $$ >> " + shell_quoted(ssh_pids.string()) + "; exec " +
                    client_command(server_->identity(), server_->known_hosts()));
    enable_sync_to(url(remote_));
    (void)ensure_quill();
    ASSERT_NO_FATAL_FAILURE(commit_quill("one\n", "before the pause"));
    expect_clean_record(owlery::load_sync_settings());

    write_script(remote_ / "hooks" / "pre-receive",
                 "pid=$PPID\n"
                 "while [ \"$pid\" -gt 1 ] && [ \"$pid\" -ne " +
                     std::to_string(server_->pid()) +
                     " ]; do\n"
                     "  next=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$pid/status)\n"
                     "  kill -STOP \"$pid\"\n"
                     "  pid=$next\n"
                     "done\n"
                     "touch " +
                     shell_quoted(paused.string()) + "\n");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(commit_quill("two\n", "into the pause"));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(fs::exists(paused)) << "the hook did not pause the server";
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    EXPECT_EQ(settings.last_failure_reason, "timeout");
    EXPECT_EQ(settings.consecutive_failures, 1u);
    // The push's limit is 30 s; the fetch and rebase before it take a moment.
    EXPECT_GE(elapsed, 30s);
    EXPECT_LT(elapsed, 40s);
    for (const fs::path& file : {git_pids, ssh_pids}) {
        const std::string pids = read_text(file);
        ASSERT_NE(pids, "") << file;
        std::istringstream lines(pids);
        for (pid_t pid = 0; lines >> pid;) {
            EXPECT_TRUE(gone_within(pid, 2s))
                << file.filename() << " process " << pid << " is still running";
        }
    }
}

}  // namespace
}  // namespace orv::sync
