// The user's own git configuration applies to every git the library starts; on the library's
// private repository it must neither break nor steer what the library does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/owlery/settings.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::write_script;
using orv::testing::write_text;
using Clock = std::chrono::steady_clock;

// A user configuration that signs every commit with a program that waits for a passphrase, and
// runs hooks (slow ones, and ones that leave a mark) on every commit, checkout and rebase.
class UserConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path hooks = home_.root() / "user-hooks";
        fs::create_directories(hooks);
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout",
                                 "pre-rebase", "post-rewrite", "reference-transaction"}) {
            write_script(hooks / hook, "echo " + std::string(hook) + " >> '" +
                                           marks().generic_string() + "'\nsleep 5\n");
        }
        write_script(home_.root() / "slow-gpg", "sleep 30\n");
        // Paths go in with forward slashes: git reads a backslash in its configuration as an
        // escape, and takes forward slashes on every platform.
        write_text(home_.root() / "gitconfig",
                   "[commit]\n\tgpgSign = true\n"
                   "[tag]\n\tgpgSign = true\n"
                   "[gpg]\n\tprogram = " +
                       (home_.root() / "slow-gpg").generic_string() +
                       "\n"
                       "[core]\n\thooksPath = " +
                       hooks.generic_string() +
                       "\n"
                       "[protocol]\n\tallow = always\n");
    }

    fs::path marks() const { return home_.root() / "hook-marks"; }

    TestHome home_;
};

TEST_F(UserConfigTest, SigningAndHooksNeverRunOnTheLibrarysCommits) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    // The remote's own hooks run on the remote's side and are its owner's business, not ours.
    ASSERT_TRUE(git_ok(remote, {"config", "core.hooksPath", "/nonexistent"}));
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());

    const auto started = Clock::now();
    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    for (const char* content : {"one\n", "two\n"}) {
        write_text(*worktree / "notes.md", content);
        write_text(*worktree / "draft.txt", "uncommitted\n");  // something for the stash
        auto committed =
            commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
        ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    }

    // One hook would add 5 s, the signing program 30 s. Every git run through Wine and its git
    // bridge costs a few hundred milliseconds, and the two synced commits here run git over
    // twenty times.
    const auto bound = under_wine() ? 15s : 5s;
    EXPECT_LT(Clock::now() - started, bound) << "a hook or the signing program ran";
    EXPECT_FALSE(fs::exists(marks())) << read_text(marks());
    EXPECT_EQ(git_out(*worktree, {"log", "-1", "--format=%G?"}), "N");  // not signed
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u)
        << owlery::load_sync_settings().last_failure_reason.value_or("");
    EXPECT_EQ(git_out(remote, {"rev-parse", "a-quill"}), git_out(*worktree, {"rev-parse", "HEAD"}));
}

// A remote of the "ext::" form names a command for git to run. Even where the user's own
// configuration allows that transport, the sync never runs it.
TEST_F(UserConfigTest, ExtRemoteNeverRunsItsCommand) {
    const fs::path ran = home_.root() / "ext-ran";
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = "ext::sh -c touch% " + ran.generic_string();
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());

    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    write_text(*worktree / "notes.md", "one\n");
    auto committed = commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());

    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 1u);
}

}  // namespace
}  // namespace orv::tracked
