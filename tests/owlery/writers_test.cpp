// Several writers on one home: processes (each one the writer program, as one agent's host or a
// command line would be) and threads of one process, against real git. Each case is bounded in
// rounds; each asserts that nothing is lost: every payload file written is found, every recorded
// outcome is counted.

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/built_programs.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/process_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"
#include "support/writer_process.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::FakeGit;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::gone_within;
using orv::testing::is_running;
using orv::testing::kFewerWritersUnderWine;
using orv::testing::kGitBridgeOutlivesAKilledWriterUnderWine;
using orv::testing::kNoReplaceOfAnOpenFileUnderWine;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::wait_for_pid_file;
using orv::testing::with_test_identity;
using orv::testing::write_text;
using orv::testing::writer_program;
using owlery::SyncSettings;
using owlery::SyncState;

using testing::lines_starting;
using testing::Writer;

// Rounds of a case: its own number, times ORV_WRITERS_SCALE when that is set (a longer run by
// hand; the suite keeps the small default).
int rounds(int base) {
    const char* scale = std::getenv("ORV_WRITERS_SCALE");
    const int factor = scale != nullptr ? std::max(1, std::atoi(scale)) : 1;
    return base * factor;
}

class WritersTest : public ::testing::Test {
  protected:
    void enable_sync() {
        scenario::init_bare_remote(remote_);
        SyncSettings settings;
        settings.state = SyncState::Enabled;
        settings.remote_url = platform::path_to_utf8_lossy(remote_);
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    }

    // Where the file is now: in the worktree, on the agent's branch, or in a stash entry.
    bool found_anywhere(const std::string& agent, const std::string& name) {
        const fs::path worktree = owlery::agent_worktree_dir(agent);
        if (fs::exists(worktree / name) ||
            git_ok(worktree, {"cat-file", "-e", "a-" + agent + ":" + name})) {
            return true;
        }
        const std::string stash = scenario::git_in(worktree, {"stash", "list", "--format=%H"}).out;
        std::istringstream entries(stash);
        for (std::string entry; std::getline(entries, entry);) {
            if (git_ok(worktree, {"cat-file", "-e", entry + ":" + name}) ||
                git_ok(worktree, {"cat-file", "-e", entry + "^3:" + name})) {
                return true;
            }
        }
        return false;
    }

    TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

// Every process records its outcomes under the settings lock: none overwrites another's.
TEST_F(WritersTest, OutcomesRecordedByFourProcessesAreAllCounted) {
    enable_sync();
    std::vector<Writer> writers;
    for (const char* kind : {"failure", "abort", "failure", "abort"}) {
        writers.emplace_back(std::vector<std::string>{"record", kind, std::to_string(rounds(50))});
    }
    for (Writer& writer : writers) {
        EXPECT_TRUE(writer.finish().status.success());
    }
    const auto stored = owlery::read_stored_sync_settings();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->consecutive_failures, static_cast<unsigned>(2 * rounds(50)));
    EXPECT_EQ(stored->recovered_aborts, static_cast<unsigned>(2 * rounds(50)));
    EXPECT_EQ(stored->state, SyncState::Enabled);
}

// Two threads replacing the file at once each write a temporary file of their own; every save
// succeeds and every load in between sees one whole record.
TEST_F(WritersTest, ConcurrentSavesNeverFailNorTear) {
    if (under_wine()) {
        GTEST_SKIP() << kNoReplaceOfAnOpenFileUnderWine;
    }
    SyncSettings first;
    first.state = SyncState::Enabled;
    first.remote_url = "/first";
    SyncSettings second = first;
    second.remote_url = "/second";
    second.consecutive_failures = 7;
    ASSERT_TRUE(owlery::save_sync_settings(first).has_value());
    std::atomic<int> failed_saves = 0;
    std::atomic<int> torn_loads = 0;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done) {
            const auto loaded = owlery::read_stored_sync_settings();
            if (!loaded || (*loaded != first && *loaded != second)) {
                ++torn_loads;
            }
        }
    });
    std::vector<std::thread> savers;
    for (const SyncSettings* record : {&first, &second}) {
        savers.emplace_back([&, record] {
            for (int round = 0; round < rounds(100); ++round) {
                if (!owlery::save_sync_settings(*record)) {
                    ++failed_saves;
                }
            }
        });
    }
    for (auto& saver : savers) {
        saver.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed_saves.load(), 0);
    EXPECT_EQ(torn_loads.load(), 0);
    for (const auto& entry : fs::directory_iterator(home_.home())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    }
}

// Two processes committing for the same agent, sync on: one writer at a time, so every commit
// succeeds, every file is on the branch, and the remote has all of it.
TEST_F(WritersTest, TwoProcessesCommittingForOneAgentLoseNothing) {
    enable_sync();
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    Writer one({"commit", "quill", "one", std::to_string(rounds(8))});
    Writer two({"commit", "quill", "two", std::to_string(rounds(8))});
    const std::string out = one.finish().out + two.finish().out;

    EXPECT_EQ(lines_starting(out, "failed "), std::vector<std::string>{});
    const std::vector<std::string> committed = lines_starting(out, "committed ");
    EXPECT_EQ(committed.size(), static_cast<std::size_t>(2 * rounds(8)));
    const fs::path worktree = owlery::agent_worktree_dir("quill");
    for (const std::string& name : committed) {
        EXPECT_TRUE(git_ok(worktree, {"cat-file", "-e", "a-quill:" + name})) << name;
    }
    EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}), git_out(worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u);
}

// Four processes for four agents whose remotes all moved on, each agent with work in progress:
// the shared stash serves all of them, every agent's files come back, nothing piles up.
TEST_F(WritersTest, WritersOfFourAgentsEachGetTheirWorkInProgressBack) {
    enable_sync();
    std::vector<std::string> agents = {"ash", "birch", "cedar", "dune"};
    if (under_wine()) {
        std::cerr << kFewerWritersUnderWine << "\n";
        agents.resize(2);
    }
    for (const std::string& agent : agents) {
        const fs::path worktree = *tracked::ensure_agent_worktree(agent);
        write_text(worktree / "seed.md", agent + "\n");
        ASSERT_TRUE(tracked::commit_agent_payload(agent, std::vector<std::string>{"seed.md"}, "s"));
        const fs::path clone = home_.root() / ("clone-" + agent);
        ASSERT_TRUE(git_ok(
            home_.root(), {"clone", "-q", "-b", "a-" + agent, platform::path_to_utf8_lossy(remote_),
                           platform::path_to_utf8_lossy(clone)}));
        write_text(clone / "elsewhere.md", "x\n");
        ASSERT_TRUE(git_ok(clone, {"add", "-A"}));
        ASSERT_TRUE(git_ok(clone, with_test_identity({"commit", "-q", "-m", "e"})));
        ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "a-" + agent}));
        write_text(worktree / ("draft-" + agent + ".txt"), "in progress\n");
    }
    std::vector<Writer> writers;
    for (const std::string& agent : agents) {
        if (under_wine() && !writers.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));  // see kFewerWritersUnderWine
        }
        writers.emplace_back(
            std::vector<std::string>{"commit", agent, agent, std::to_string(rounds(3))});
    }
    for (Writer& writer : writers) {
        const platform::Finished finished = writer.finish();
        EXPECT_EQ(lines_starting(finished.out, "failed "), std::vector<std::string>{});
    }
    for (const std::string& agent : agents) {
        const fs::path worktree = owlery::agent_worktree_dir(agent);
        EXPECT_EQ(read_text(worktree / ("draft-" + agent + ".txt")), "in progress\n") << agent;
        const SyncSettings recorded = owlery::load_sync_settings();
        EXPECT_TRUE(fs::exists(worktree / "elsewhere.md"))
            << agent << "; the last sync failure recorded: "
            << recorded.last_failure_reason.value_or("none") << " at "
            << recorded.last_failure_ts.value_or("-");
    }
    EXPECT_EQ(git_out(owlery::agent_worktree_dir("ash"), {"stash", "list"}), "");
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u);
}

// Two threads of one host committing for the same agent: no call fails, no commit that returned
// success goes missing, no committed file is deleted by the next commit.
TEST_F(WritersTest, TwoThreadsCommittingForOneAgentLoseNothing) {
    enable_sync();
    const fs::path worktree = *tracked::ensure_agent_worktree("quill");
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (const std::string prefix : {"left", "right"}) {
        threads.emplace_back([&, prefix] {
            for (int round = 0; round < rounds(10); ++round) {
                const std::string name = prefix + "-" + std::to_string(round) + ".txt";
                // Written under no lock of ours, like an agent writing its files.
                if (!platform::write_file(worktree / name, name)) {
                    ++failures;
                    continue;
                }
                if (!tracked::commit_agent_payload("quill", std::vector<std::string>{name}, name)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (const std::string prefix : {"left", "right"}) {
        for (int round = 0; round < rounds(10); ++round) {
            const std::string name = prefix + "-" + std::to_string(round) + ".txt";
            EXPECT_TRUE(git_ok(worktree, {"cat-file", "-e", "a-quill:" + name})) << name;
            EXPECT_TRUE(fs::exists(worktree / name)) << name;
        }
    }
}

// The library's process killed while its git hangs on a remote with a program of its own under
// it (ssh under a fetch): within a second, neither is left.
TEST_F(WritersTest, NothingAKilledWriterStartedOutlivesIt) {
    const fs::path git_pid_file = home_.root() / "git.pid";
    const fs::path helper_pid_file = home_.root() / "helper.pid";
    FakeGit git({{"",
                  {"grandchild", "30000", helper_pid_file.string(), "pid", git_pid_file.string(),
                   "sleep", "30000"}}});
    Writer writer({"run-git", "30000", "fetch"});
    const auto git_pid = wait_for_pid_file(git_pid_file);
    const auto helper_pid = wait_for_pid_file(helper_pid_file);
    ASSERT_TRUE(git_pid.has_value());
    ASSERT_TRUE(helper_pid.has_value());

    writer.kill();
    (void)writer.finish();

    EXPECT_TRUE(gone_within(*git_pid, 1s));
    EXPECT_TRUE(gone_within(*helper_pid, 1s));
#ifndef _WIN32
    if (is_running(*helper_pid)) {
        orv::testing::kill_process(*helper_pid);
    }
#endif
}

// A writer killed at varied moments of its commits and syncs: afterwards every file it wrote is
// in the worktree, on the branch or in the stash, the settings file is whole, and the next
// commit succeeds (no lock, half-made salvage or stranded stash entry wedges the agent).
TEST_F(WritersTest, KilledAtAnyMomentLosesNothingWedgesNothing) {
    if (under_wine()) {
        GTEST_SKIP() << kGitBridgeOutlivesAKilledWriterUnderWine;
    }
    enable_sync();
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_ms(20, 700);
    std::set<std::string> written;
    for (int round = 0; round < rounds(12); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Writer writer({"commit-forever", "quill", "r" + std::to_string(round)});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        writer.kill();
        for (const std::string& name : lines_starting(writer.finish().out, "wrote ")) {
            written.insert(name);
        }

        ASSERT_TRUE(owlery::read_stored_sync_settings().has_value());
        const std::string probe = "probe-" + std::to_string(round) + ".txt";
        write_text(owlery::agent_worktree_dir("quill") / probe, probe);
        auto next = tracked::commit_agent_payload("quill", std::vector<std::string>{probe}, probe);
        ASSERT_TRUE(next.has_value()) << tracked::debug(next.error());
    }
    for (const std::string& name : written) {
        EXPECT_TRUE(found_anywhere("quill", name)) << name;
    }
    EXPECT_FALSE(written.empty());
}

// A writer killed at a random moment of the first use of a fresh home (bootstrap, worktree add,
// first commit): whatever it left, the next call succeeds, and the repository passes git fsck.
TEST_F(WritersTest, WriterKilledDuringFirstUseWedgesNothing) {
    if (under_wine()) {
        GTEST_SKIP() << kGitBridgeOutlivesAKilledWriterUnderWine;
    }
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_ms(0, 400);
    for (int round = 0; round < rounds(6); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScopedEnv fresh("ORV_HOME", (home_.root() / ("fresh-" + std::to_string(round))).string());
        Writer writer({"commit", "quill", "first", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        writer.kill();
        (void)writer.finish();

        const fs::path worktree = owlery::agent_worktree_dir("quill");
        auto ensured = tracked::ensure_agent_worktree("quill");
        ASSERT_TRUE(ensured.has_value()) << tracked::debug(ensured.error());
        write_text(worktree / "next.txt", "next\n");
        auto next =
            tracked::commit_agent_payload("quill", std::vector<std::string>{"next.txt"}, "next");
        ASSERT_TRUE(next.has_value()) << tracked::debug(next.error());
        EXPECT_TRUE(
            git_ok(owlery::seed_repo_dir(), {"fsck", "--connectivity-only", "--no-dangling"}));
        EXPECT_EQ(git_out(owlery::seed_repo_dir(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
}

#ifndef _WIN32
// Another user of the machine, for a writer started as that user.
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// What keeps this machine from running a writer as another user, if anything.
std::optional<std::string> why_no_other_user(OtherUser& user) {
    if (::geteuid() != 0) {
        return "only root can start a writer as another user, and this runs as uid " +
               std::to_string(::geteuid());
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return "this machine has no user \"nobody\" to run the second writer as";
    }
    user = {nobody->pw_uid, nobody->pw_gid};
    return std::nullopt;
}

void give_tree_to(const fs::path& root, const OtherUser& user) {
    (void)::chown(root.c_str(), user.uid, user.gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        (void)::lchown(entry.path().c_str(), user.uid, user.gid);
    }
}

// The writer program run as `user` (its groups, gid and uid dropped to that user's before exec),
// with HOME at `home`; its exit code and standard output.
std::pair<int, std::string> run_writer_as(const OtherUser& user, const fs::path& home,
                                          std::vector<std::string> args) {
    std::vector<std::string> argv_texts = {writer_program()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = {"HOME=" + home.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The tests' global configuration includes the caller's own, which the other user may
        // not read: that user has the configuration of the home given here, none.
        const std::string_view text(*entry);
        if (!text.starts_with("HOME=") && !text.starts_with("GIT_CONFIG_GLOBAL=")) {
            env_texts.emplace_back(*entry);
        }
    }
    const std::string home_text = home.string();
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& text : argv_texts) {
        argv.push_back(text.data());
    }
    for (std::string& text : env_texts) {
        envp.push_back(text.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
        return {-1, "pipe failed"};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // In a directory of its own: git refuses the repository it would otherwise find here
        // for the stamp, as another user's.
        if (::chdir(home_text.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}
#endif

// The home belongs to one user; a call made once as another (root) leaves lock files that user
// owns. The owner's writers still take them, and a lock file the owner cannot open at all fails
// with its path in the message.
TEST_F(WritersTest, LockFilesAnotherUserMadeDoNotLockTheOwnerOut) {
#ifdef _WIN32
    GTEST_SKIP() << "users and file owners: the Windows form (ACLs) is not modelled here";
#else
    OtherUser owner;
    if (const auto why = why_no_other_user(owner)) {
        GTEST_SKIP() << *why;
    }
    give_tree_to(home_.root(), owner);
    const auto first = run_writer_as(owner, home_.root(), {"commit", "quill", "q", "1"});
    ASSERT_EQ(first.first, 0) << first.second;

    // As root: bob's lock file is made now, owned by root and readable by others only.
    ASSERT_TRUE(owlery::lock_worktree(owlery::WorktreeKind::Agent, "bob", 1s).has_value());
    const fs::path bob_lock = owlery::locks_dir() / "agent-bob.lock";
    ASSERT_EQ(fs::status(bob_lock).permissions() & fs::perms::others_write, fs::perms::none);
    const auto bob = run_writer_as(owner, home_.root(), {"commit", "bob", "b", "1"});
    EXPECT_EQ(bob.first, 0) << bob.second;
    EXPECT_EQ(lines_starting(bob.second, "committed "), std::vector<std::string>{"b-0.txt"});

    // A lock file the owner may not even read: the failure names it.
    const fs::path cara_lock = owlery::locks_dir() / "agent-cara.lock";
    write_text(cara_lock, "");
    fs::permissions(cara_lock, fs::perms::owner_read | fs::perms::owner_write);
    const auto cara = run_writer_as(owner, home_.root(), {"commit", "cara", "c", "1"});
    EXPECT_NE(cara.first, 0);
    EXPECT_NE(
        cara.second.find("cannot take the lock " + cara_lock.string() + ": Permission denied"),
        std::string::npos)
        << cara.second;
#endif
}

}  // namespace
}  // namespace orv
