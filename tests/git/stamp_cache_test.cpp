// What the commit stamp keeps of a project between commits, and when it asks git again.

#include <orv/git/stamp_cache.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <orv/git/stamp.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::LoggingGit;
using orv::testing::repository_with_commit;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::with_test_identity;

// A repository with one commit on main, whose files are then set back in time, as those of a
// project nobody committed to in the last seconds (files changed more recently are never trusted
// to show the next change; see stamp_cache.hpp).
class StampCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(repo_);
        ASSERT_TRUE(git_ok(repo_, {"init", "-q", "-b", "main"}));
        commit("first");
        age();
    }
    void commit(const std::string& subject) {
        ASSERT_TRUE(
            git_ok(repo_, with_test_identity({"commit", "-q", "--allow-empty", "-m", subject})));
    }
    // Every file of the repository written in the last minute gets a time an hour ago (plus one
    // second per call, so that no two agings give the same time).
    void age() {
        const auto now = fs::file_time_type::clock::now();
        const auto aged = now - std::chrono::hours(1) + std::chrono::seconds(++agings_);
        for (const auto& entry : fs::recursive_directory_iterator(repo_ / ".git")) {
            if (entry.is_regular_file() &&
                entry.last_write_time() > now - std::chrono::minutes(1)) {
                fs::last_write_time(entry.path(), aged);
            }
        }
    }
    // The facts, and how many git runs it took to have them.
    std::pair<StampFacts, std::size_t> facts_and_runs(const fs::path& dir) {
        LoggingGit git;
        StampFacts facts = stamp_facts(dir);
        return {std::move(facts), git.runs().size()};
    }

    TestHome home_;
    ScopedEnv machine_{"COMPUTERNAME", "HOST1"};
    fs::path repo_ = home_.root() / "toolbox";
    int agings_ = 0;
};

TEST_F(StampCacheTest, KeptFactsAskNoGitAndAreWhatGitSays) {
    const auto [first, first_runs] = facts_and_runs(repo_);
    const auto [again, again_runs] = facts_and_runs(repo_);

    EXPECT_GT(first_runs, 0u);
    EXPECT_EQ(again_runs, 0u);
    EXPECT_EQ(again, learn_stamp_facts(repo_));
    EXPECT_EQ(first, again);
    // The machine's name is no fact of the directory: it is what it is now.
    ScopedEnv renamed("COMPUTERNAME", "HOST2");
    EXPECT_EQ(stamp_facts(repo_).stamp.machine, "HOST2");
}

// A file changed in the last seconds may change again within the same tick of its time, at the
// same size: facts learned then are not kept.
TEST_F(StampCacheTest, FactsLearnedRightAfterAChangeAreAskedForAgain) {
    commit("just now");

    const auto [first, first_runs] = facts_and_runs(repo_);
    const auto [again, again_runs] = facts_and_runs(repo_);

    EXPECT_GT(first_runs, 0u);
    EXPECT_GT(again_runs, 0u);
    EXPECT_EQ(first.stamp.head_subject, "just now");
}

// The branch's ref file rewritten in place (same file, same size) and given back its old time,
// as a change within one tick of the file's time would look: the change of the entry itself
// still shows.
TEST_F(StampCacheTest, RewriteAtTheSameSizeAndTimeIsSeen) {
    commit("second");
    const std::string second = git_out(repo_, {"rev-parse", "HEAD"});
    ASSERT_TRUE(git_ok(repo_, {"reset", "-q", "--soft", "HEAD~1"}));
    age();
    const fs::path ref = repo_ / ".git" / "refs" / "heads" / "main";
    ASSERT_TRUE(fs::exists(ref));
    ASSERT_EQ(stamp_facts(repo_).stamp.head_subject, "first");
    const auto time = fs::last_write_time(ref);
    {
        std::fstream file(ref, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file << second << "\n";
    }
    fs::last_write_time(ref, time);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const StampFacts facts = stamp_facts(repo_);

    EXPECT_EQ(facts.stamp.head_sha, second);
    EXPECT_EQ(facts.stamp.head_subject, "second");
}

// The variables that choose the repository are part of what the facts are kept for.
TEST_F(StampCacheTest, AnotherRepositoryNamedByTheEnvironmentIsAskedAbout) {
    const fs::path other = home_.root() / "other";
    std::string other_sha;
    repository_with_commit(other, "other subject", other_sha);
    ASSERT_EQ(stamp_facts(repo_).stamp.head_subject, "first");

    ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
    const StampFacts facts = stamp_facts(repo_);

    EXPECT_EQ(facts.stamp.head_sha, other_sha);
    EXPECT_EQ(facts.stamp.head_subject, "other subject");
}

// A fact that could not be learned is asked for again on every use.
TEST_F(StampCacheTest, FactsWithOneMissingAreNeverKept) {
    ASSERT_TRUE(git_ok(repo_, {"checkout", "-q", "--orphan", "unborn"}));
    age();

    const auto [first, first_runs] = facts_and_runs(repo_);
    const auto [again, again_runs] = facts_and_runs(repo_);

    EXPECT_EQ(first.stamp.head_sha, std::nullopt);
    EXPECT_GT(first_runs, 0u);
    EXPECT_GT(again_runs, 0u);
}

}  // namespace
}  // namespace orv::git
