// `orv watch` as a person or a service manager runs it: a process of its own, stopped by a signal
// or killed, and one per home.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include <orv/watch/record.hpp>
#include "cli/program_run.hpp"
#include "common/sync_fixtures.hpp"
#include "support/built_programs.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/process_probe.hpp"
#include "support/server_process.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::git_out;
using orv::testing::write_text;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `orv watch --foreground` on the test's home, with a short quiet period; ended (with everything
// it started) however the test leaves.
class WatchProcess {
  public:
    WatchProcess() {
        platform::LaunchSpec launch;
        launch.program = orv::testing::cli_program();
        launch.args = {"watch", "--foreground", "--quiet-period", "0.2", "--max-delay", "5"};
        launch.output = platform::Stdio::Null;
        launch.error = platform::Stdio::Pipe;
        auto started = platform::start_process(launch);
        EXPECT_TRUE(started.has_value());
        if (started) {
            child_.emplace(std::move(*started));
        }
    }
    ~WatchProcess() {
        if (child_) {
            for (const pid_t pid : orv::testing::descendants_of(pid())) {
                ::kill(pid, SIGKILL);
            }
            platform::end_process_tree(*child_);
            (void)platform::wait_for_exit(*child_);
        }
    }
    pid_t pid() const { return static_cast<pid_t>(platform::process_id(*child_)); }
    // Until it holds the home's watch.
    bool wait_until_watching() const {
        return eventually([&] {
            const auto record = watch::running_watch();
            return record && record->pid == pid();
        });
    }
    void signal(int number) const { ::kill(pid(), number); }
    platform::Finished wait() {
        auto finished = platform::wait_for_exit(*child_);
        EXPECT_TRUE(finished.has_value());
        return finished ? *finished : platform::Finished{};
    }

  private:
    std::optional<platform::Child> child_;
};

class WatchProgramTest : public ::testing::Test {
  protected:
    fs::path add(const std::string& agent) {
        auto added = ops::add_agent(agent);
        EXPECT_TRUE(added.has_value());
        return added ? added->worktree : fs::path();
    }
    std::string committed_files(const fs::path& worktree) const {
        return git_out(worktree, {"show", "--no-renames", "--name-status", "--format=", "HEAD"});
    }

    orv::testing::TestHome home_;
};

// SIGTERM in the middle of a commit (its git held back, within the payload run's limit) lets that
// commit finish; then the watch exits with success
// and its record goes.
TEST_F(WatchProgramTest, SigtermFinishesTheCommitUnderWay) {
    const fs::path quill = add("quill");
    const fs::path began = home_.root() / "commit-began";
    orv::testing::FakeGit git({orv::testing::on_argument("commit", {"write", began.string(), "x",
                                                                    "sleep", "350", "exec-git"}),
                               {"", orv::testing::pass_to_git()}});
    WatchProcess watch;
    ASSERT_TRUE(watch.wait_until_watching());

    write_text(quill / "notes.md", "one\n");
    ASSERT_TRUE(eventually([&] { return fs::exists(began); }));
    watch.signal(SIGTERM);
    const platform::Finished finished = watch.wait();

    EXPECT_FALSE(finished.status.by_signal);
    EXPECT_EQ(finished.status.code, 0) << finished.err;
    EXPECT_EQ(committed_files(quill), "A\tnotes.md") << finished.err;
    EXPECT_EQ(git_out(quill, {"status", "--porcelain"}), "");
    EXPECT_FALSE(watch::running_watch().has_value());
}

// Killed outright while a push hangs, the watch leaves no process of its own behind, and the next
// watch takes the home at once.
TEST_F(WatchProgramTest, KilledItLeavesNothingRunning) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    ASSERT_TRUE(ops::enable_sync(platform::path_to_utf8_lossy(remote)).has_value());
    const fs::path quill = add("quill");
    const fs::path pushing = home_.root() / "push-began";
    orv::testing::FakeGit git({{" push ", {"write", pushing.string(), "x", "sleep", "60000"}},
                               {"", orv::testing::pass_to_git()}});
    std::vector<pid_t> started;
    {
        WatchProcess watch;
        ASSERT_TRUE(watch.wait_until_watching());
        write_text(quill / "notes.md", "one\n");
        ASSERT_TRUE(eventually([&] { return fs::exists(pushing); }));
        started = orv::testing::descendants_of(watch.pid());
        ASSERT_FALSE(started.empty());
        watch.signal(SIGKILL);
        (void)watch.wait();
        for (const pid_t pid : started) {
            EXPECT_TRUE(orv::testing::gone_within(pid, 5s)) << "process " << pid << " outlived it";
        }
    }
    WatchProcess next;
    EXPECT_TRUE(next.wait_until_watching());
}

// One watch per home: a second `orv watch` is refused, naming the first.
TEST_F(WatchProgramTest, ASecondWatchIsRefusedNamingTheFirst) {
    add("quill");
    WatchProcess first;
    ASSERT_TRUE(first.wait_until_watching());
    const auto record = watch::running_watch();
    ASSERT_TRUE(record.has_value());

    for (const bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "--foreground" : "in the background");
        std::vector<std::string> args = {"watch"};
        if (foreground) {
            args.push_back("--foreground");
        }
        const ProgramRun second = orv(args);
        EXPECT_EQ(second.code, 1);
        EXPECT_TRUE(holds(second.err, "a watch runs on this home already (process " +
                                          std::to_string(first.pid()) + ", since " + record->since +
                                          ")"))
            << second.err;
    }
    EXPECT_EQ(watch::running_watch(), record);
}

}  // namespace
}  // namespace orv::cli::testing
