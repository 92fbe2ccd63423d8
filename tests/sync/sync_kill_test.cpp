// A writer killed (SIGKILL, from outside) at a random moment of a commit whose sync has to bring
// in what another machine pushed, over a remote on disk, smart HTTP and ssh: the worktree is never
// left detached, the agent's draft is never changed or set aside, nothing wedges the next sync,
// and every commit the writer was told had succeeded is on the branch and the remote after it.
// And two homes committing for one agent id to one smart-HTTP remote, killed at random: every
// acknowledged commit of both is on the remote's branch at the end, each draft where it was.
//
// The suite runs a few kills per remote kind; ORV_KILL_TRIALS sets how many (a few hundred by
// hand), ORV_TWO_HOMES_SECONDS how long the two homes run. Each case prints its counts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/follow.hpp>
#include <orv/sync/head.hpp>
#include <orv/sync/replay.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"
#include "support/writer_process.hpp"
#ifndef _WIN32
#include "support/http_server.hpp"
#include "support/ssh_server.hpp"
#endif

namespace orv::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::lines_starting;
using orv::testing::read_text;
using orv::testing::with_test_identity;
using orv::testing::write_text;
using orv::testing::Writer;

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

enum class RemoteKind { OnDisk, SmartHttp, Ssh };

std::string kind_name(RemoteKind kind) {
    switch (kind) {
        case RemoteKind::OnDisk:
            return "OnDisk";
        case RemoteKind::SmartHttp:
            return "SmartHttp";
        case RemoteKind::Ssh:
            return "Ssh";
    }
    return "";
}

// A remote of one kind: the repository on disk (where another machine's pushes go straight in)
// and the URL the home syncs to, with what that transport needs in the test's environment.
class KindOfRemote {
  public:
    KindOfRemote(RemoteKind kind, const orv::testing::TestHome& home) : kind_(kind) {
#ifndef _WIN32
        if (kind == RemoteKind::SmartHttp) {
            if (const auto missing = orv::testing::HttpServer::missing_reason()) {
                skip_ = *missing;
                return;
            }
            http_.emplace(server_dir_.path());
            repo_ = http_->repos() / "remote.git";
            url_ = http_->url("remote.git");
            // The credential helper "store" with the right password, after the configuration
            // the run already has.
            const fs::path stored = home.root() / "credentials";
            write_text(stored, "http://agent:right%20horse%20battery@127.0.0.1:" +
                                   std::to_string(http_->port()) + "\n");
            const fs::path config = home.root() / "gitconfig";
            write_text(config, read_text(config) + "\n[credential]\n\thelper = store --file=" +
                                   stored.string() + "\n");
        } else if (kind == RemoteKind::Ssh) {
            if (const auto missing = orv::testing::SshServer::missing_reason()) {
                skip_ = *missing;
                return;
            }
            ssh_.emplace(server_dir_.path());
            repo_ = home.root() / "served" / "remote.git";
            url_ = ssh_->url(repo_);
            ssh_command_.emplace("GIT_SSH_COMMAND",
                                 orv::testing::SshServer::client_command("ssh", ssh_->identity(),
                                                                         ssh_->known_hosts()));
        }
#else
        if (kind != RemoteKind::OnDisk) {
            skip_ = "Wine cannot start the server as a child of a Windows program";
            return;
        }
#endif
        if (kind == RemoteKind::OnDisk) {
            repo_ = home.root() / "remote.git";
            url_ = platform::path_to_utf8_lossy(repo_);
        }
        scenario::init_bare_remote(repo_);
    }

    std::optional<std::string> skip_reason() const {
#ifndef _WIN32
        if (!skip_ && ((http_ && !http_->ready()) || (ssh_ && !ssh_->ready()))) {
            return kind_name(kind_) + " server did not come up";
        }
#endif
        return skip_;
    }
    const fs::path& repo() const {
        return repo_;
    }
    const std::string& url() const {
        return url_;
    }

  private:
    RemoteKind kind_;
    std::optional<std::string> skip_;
    fs::path repo_;
    std::string url_;
    orv::testing::TempDir server_dir_;
    std::optional<orv::testing::ScopedEnv> ssh_command_;
#ifndef _WIN32
    std::optional<orv::testing::HttpServer> http_;
    std::optional<orv::testing::SshServer> ssh_;
#endif
};

void enable_sync_to(const std::string& url) {
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = url;
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
}

// Another machine's commit on the remote's branch, pushed straight into the repository.
void push_elsewhere(const fs::path& clone, const std::string& file) {
    ASSERT_TRUE(git_ok(clone, with_test_identity({"pull", "-q", "--no-rebase", "--no-edit",
                                                  "origin", "a-quill"})));
    write_text(clone / file, file + "\n");
    ASSERT_TRUE(git_ok(clone, {"add", "--", file}));
    ASSERT_TRUE(git_ok(clone, with_test_identity({"commit", "-q", "-m", file})));
    ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "a-quill"}));
}

// What the kills did, counted.
struct KillCounts {
    int trials = 0;
    int wedged = 0;             // the next sync (or commit) failed, or left a leftover
    int detached = 0;           // HEAD found off the branch
    int drafts_harmed = 0;      // the draft changed, gone, or something set aside in the stash
    int acknowledged_lost = 0;  // a commit the writer was told had succeeded, not on the branch
    int written_lost = 0;       // a file written, not acknowledged, found nowhere
    // Where the kills landed, as the next call found the worktree.
    int acknowledged = 0;   // the commit (and its sync) had ended
    int cut_off_moves = 0;  // between the branch's move and the end of the worktree's
    int scratch_left = 0;   // inside a replay
    std::string text() const {
        return "trials " + std::to_string(trials) + ", wedged " + std::to_string(wedged) +
               ", detached " + std::to_string(detached) + ", drafts changed or set aside " +
               std::to_string(drafts_harmed) + ", acknowledged commits lost " +
               std::to_string(acknowledged_lost) + ", written files lost " +
               std::to_string(written_lost) + " (killed after the end " +
               std::to_string(acknowledged) + ", inside a replay " + std::to_string(scratch_left) +
               ", between the branch's move and the worktree's " + std::to_string(cut_off_moves) +
               ")";
    }
};

bool draft_is(const fs::path& worktree, const std::string& name, const std::string& content) {
    const fs::path draft = worktree / name;
    return fs::exists(draft) && read_text(draft) == content &&
           !git_ok(worktree, {"rev-parse", "-q", "--verify", "refs/stash"});
}

bool on_branch(const fs::path& worktree) {
    return head_branch(worktree) == std::optional<std::string>("a-quill");
}

// A writer run of one commit, and how long one takes when nothing stops it: the span kills are
// spread over.
std::chrono::milliseconds one_commit(const std::string& prefix) {
    const auto start = std::chrono::steady_clock::now();
    Writer writer({"commit", "quill", prefix, "1"});
    const platform::Finished finished = writer.finish();
    EXPECT_EQ(lines_starting(finished.out, "committed ").size(), 1u) << finished.out;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

class SyncKillTest : public ::testing::TestWithParam<RemoteKind> {};

TEST_P(SyncKillTest, KilledAnywhereLeavesNothingHalfWay) {
    if (orv::testing::under_wine()) {
        GTEST_SKIP() << orv::testing::kGitBridgeOutlivesAKilledWriterUnderWine;
    }
    orv::testing::TestHome home;
    KindOfRemote remote(GetParam(), home);
    if (const auto skip = remote.skip_reason()) {
        GTEST_SKIP() << *skip;
    }
    ASSERT_NO_FATAL_FAILURE(enable_sync_to(remote.url()));
    const fs::path worktree = *tracked::ensure_agent_worktree("quill");
    (void)one_commit("first");
    const fs::path clone = home.root() / "other";
    ASSERT_TRUE(git_ok(home.root(),
                       {"clone", "-q", "-b", "a-quill", platform::path_to_utf8_lossy(remote.repo()),
                        platform::path_to_utf8_lossy(clone)}));
    ASSERT_NO_FATAL_FAILURE(push_elsewhere(clone, "calibration.txt"));
    const std::chrono::milliseconds span = one_commit("calibration") * 13 / 10;

    std::mt19937 random(20270102u + static_cast<unsigned>(GetParam()));
    std::uniform_int_distribution<long long> delay(0, span.count());
    KillCounts counts;
    std::set<std::string> acknowledged;
    for (int trial = 0; trial < setting("ORV_KILL_TRIALS", 4); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ++counts.trials;
        ASSERT_NO_FATAL_FAILURE(
            push_elsewhere(clone, "elsewhere-" + std::to_string(trial) + ".txt"));
        const std::string draft = "draft of trial " + std::to_string(trial) + "\n";
        write_text(worktree / "draft.md", draft);

        Writer writer({"commit", "quill", "t" + std::to_string(trial), "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        writer.kill();
        const std::string out = writer.finish().out;
        const std::vector<std::string> written = lines_starting(out, "wrote ");
        for (const std::string& name : lines_starting(out, "committed ")) {
            acknowledged.insert(name);
            ++counts.acknowledged;
        }
        // As the kill left it, before anything mends it.
        counts.cut_off_moves += has_cut_off_move(worktree) ? 1 : 0;
        counts.scratch_left += has_scratch("a-quill") ? 1 : 0;
        counts.detached += on_branch(worktree) ? 0 : 1;
        counts.drafts_harmed += draft_is(worktree, "draft.md", draft) ? 0 : 1;

        auto next = ops::sync_agent_now("quill");
        const bool synced = next && !next->error;
        counts.wedged += synced && !has_cut_off_move(worktree) && !has_scratch("a-quill") &&
                                 !rebase_state_dir(worktree)
                             ? 0
                             : 1;
        EXPECT_TRUE(synced) << (next ? (next->error ? git::debug(*next->error) : "")
                                     : tracked::debug(next.error()));
        counts.detached += on_branch(worktree) ? 0 : 1;
        counts.drafts_harmed += draft_is(worktree, "draft.md", draft) ? 0 : 1;
        for (const std::string& name : acknowledged) {
            const bool kept = git_ok(worktree, {"cat-file", "-e", "a-quill:" + name}) &&
                              git_ok(remote.repo(), {"cat-file", "-e", "a-quill:" + name});
            counts.acknowledged_lost += kept ? 0 : 1;
        }
        for (const std::string& name : written) {
            const bool somewhere = fs::exists(worktree / name) ||
                                   git_ok(worktree, {"cat-file", "-e", "a-quill:" + name});
            counts.written_lost += somewhere ? 0 : 1;
        }
    }
    std::cout << kind_name(GetParam()) << ": " << counts.text() << "\n";
    EXPECT_EQ(counts.wedged, 0);
    EXPECT_EQ(counts.detached, 0);
    EXPECT_EQ(counts.drafts_harmed, 0);
    EXPECT_EQ(counts.acknowledged_lost, 0);
    EXPECT_EQ(counts.written_lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Remotes, SyncKillTest,
                         ::testing::Values(RemoteKind::OnDisk, RemoteKind::SmartHttp,
                                           RemoteKind::Ssh),
                         [](const ::testing::TestParamInfo<RemoteKind>& kind) {
                             return kind_name(kind.param);
                         });

// Two homes (two machines) running the same agent id against one smart-HTTP remote at once,
// each writer killed and started again at random moments, each home with a draft of its own.
TEST(TwoHomesTest, SameAgentOnTwoMachinesLosesNothing) {
    if (orv::testing::under_wine()) {
        GTEST_SKIP() << orv::testing::kGitBridgeOutlivesAKilledWriterUnderWine;
    }
    orv::testing::TestHome test_home;
    KindOfRemote remote(RemoteKind::SmartHttp, test_home);
    if (const auto skip = remote.skip_reason()) {
        GTEST_SKIP() << *skip;
    }
    struct Machine {
        std::string name;
        fs::path home;
        std::string draft;
        std::optional<Writer> writer;
        int round = 0;
    };
    std::vector<Machine> machines(2);
    machines[0].name = "one";
    machines[1].name = "two";
    for (Machine& machine : machines) {
        machine.home = test_home.root() / ("home-" + machine.name);
    }
    const auto in_home = [](const Machine& machine) {
        return orv::testing::ScopedEnv("ORV_HOME", machine.home.string());
    };
    for (Machine& machine : machines) {
        const auto home = in_home(machine);
        ASSERT_NO_FATAL_FAILURE(enable_sync_to(remote.url()));
        ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    }
    std::set<std::string> acknowledged;
    const auto collect = [&](Machine& machine) {
        if (machine.writer) {
            for (const std::string& name :
                 lines_starting(machine.writer->finish().out, "committed ")) {
                acknowledged.insert(name);
            }
            machine.writer.reset();
        }
    };
    std::mt19937 random(20270103u);
    std::uniform_int_distribution<int> pause_ms(100, 1500);
    std::uniform_int_distribution<std::size_t> which(0, machines.size() - 1);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(setting("ORV_TWO_HOMES_SECONDS", 6));
    int kills = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (Machine& machine : machines) {
            if (!machine.writer) {
                // The draft is the agent's latest, written while its host is down.
                machine.draft = machine.name + "'s draft, round " + std::to_string(machine.round);
                write_text(machine.home / "psyches" / "tracked" / "agents" / "quill" /
                               ("draft-" + machine.name + ".md"),
                           machine.draft);
                machine.writer.emplace(
                    std::vector<std::string>{"commit-forever", "quill",
                                             machine.name + "-" + std::to_string(machine.round++),
                                             "150"},
                    std::vector<std::pair<std::string, std::string>>{
                        {"ORV_HOME", machine.home.string()}});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        Machine& victim = machines[which(random)];
        victim.writer->kill();
        collect(victim);
        ++kills;
    }
    for (Machine& machine : machines) {
        machine.writer->kill();
        collect(machine);
    }
    // Each home syncs once more, in turn, until both have pushed what they hold.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Machine& machine : machines) {
            const auto home = in_home(machine);
            auto synced = ops::sync_agent_now("quill");
            ASSERT_TRUE(synced.has_value()) << tracked::debug(synced.error());
            EXPECT_FALSE(synced->error.has_value()) << git::debug(*synced->error);
        }
    }
    std::size_t lost = 0;
    for (const std::string& name : acknowledged) {
        lost += git_ok(remote.repo(), {"cat-file", "-e", "a-quill:" + name}) ? 0 : 1;
    }
    std::cout << "two homes: " << kills << " kills, " << acknowledged.size()
              << " acknowledged commits, " << lost << " lost\n";
    EXPECT_EQ(lost, 0u);
    EXPECT_FALSE(acknowledged.empty());
    for (const Machine& machine : machines) {
        SCOPED_TRACE(machine.name);
        const fs::path worktree = machine.home / "psyches" / "tracked" / "agents" / "quill";
        EXPECT_TRUE(on_branch(worktree));
        EXPECT_TRUE(draft_is(worktree, "draft-" + machine.name + ".md", machine.draft));
        EXPECT_EQ(git_out(worktree, {"rev-parse", "a-quill"}),
                  git_out(remote.repo(), {"rev-parse", "a-quill"}));
    }
}

}  // namespace
}  // namespace orv::sync
