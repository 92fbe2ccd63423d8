/*
 * Checks the fixtures the sync scenarios stand on, so that a scenario's failure can be put down to
 * the library. Each case changes the process environment or search path through scoped objects, or
 * builds repositories under a TestHome, and then looks at the result from outside: through
 * read_env, or by asking git itself.
 */
#include "common/sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <orv/platform/env.hpp>
#include "support/fake_programs.hpp"
#include "support/git_query.hpp"
#include "support/scoped_env.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"

namespace orv::scenario {
namespace {

namespace fs = std::filesystem;

using orv::testing::FakeGit;
using orv::testing::git_out;
using orv::testing::kNotText;
using orv::testing::NoGitOnPath;
using orv::testing::pass_to_git;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;

TEST(FixturesTest, HomeEnvGuardPutsBackWhatWasThere) {
    const struct {
        std::string name;
        std::optional<std::string> before;
        std::expected<std::string, platform::EnvError> after;
        // When true, ORV_HOME starts as kNotText and `before` is not used.
        bool not_text = false;
    } cases[] = {
        {"set", "/some/home", "/some/home"},
        {"unset", std::nullopt, std::unexpected(platform::EnvError::NotPresent)},
        // A value that is not text cannot be carried back; the variable is removed instead.
        {"not text", std::nullopt, std::unexpected(platform::EnvError::NotPresent), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv outer =
            c.not_text ? ScopedEnv("ORV_HOME", kNotText) : ScopedEnv("ORV_HOME", c.before);
        {
            // The inner block ends the guard before ORV_HOME is read again, while `outer` still
            // keeps the starting value in force.
            HomeEnvGuard guard("/tmp/elsewhere");
            EXPECT_EQ(platform::read_env("ORV_HOME"), "/tmp/elsewhere");
        }
        EXPECT_EQ(platform::read_env("ORV_HOME"), c.after);
    }
}

TEST(FixturesTest, GitAvailableFollowsTheSearchPath) {
    EXPECT_TRUE(git_available());
    // Hides git until the test ends, so the check that finds it must come first.
    NoGitOnPath no_git;
    EXPECT_FALSE(git_available());
}

TEST(FixturesTest, BareRemoteWithAndWithoutInitialBranchOption) {
    TestHome home;
    init_bare_remote(home.root() / "a.git");
    EXPECT_EQ(git_out(home.root() / "a.git", {"rev-parse", "--is-bare-repository"}), "true");

    // An older git that does not know --initial-branch: the plain form is used.
    FakeGit old_git({{"--initial-branch", {"err", "error: unknown option\n", "exit", "129"}},
                     {"", pass_to_git()}});
    // The attempt with --initial-branch gets exit 129; one without it falls to the second rule,
    // whose empty text fits every run.
    init_bare_remote(home.root() / "nested" / "b.git");
    // This query also goes through old_git, and reaches the real git by that second rule.
    EXPECT_EQ(git_out(home.root() / "nested" / "b.git", {"rev-parse", "--is-bare-repository"}),
              "true");
}

TEST(FixturesTest, RemoteLogOfAMissingBranchIsEmpty) {
    TestHome home;
    init_bare_remote(home.root() / "r.git");
    // The repository exists but holds no commits, so no branch can be found in it.
    EXPECT_EQ(remote_log(home.root() / "r.git", "a-quill"), "");
}

}  // namespace
}  // namespace orv::scenario
