#include <orv/sync/housekeeping.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::git_out;
using orv::testing::write_text;

// A home with agent quill and `count` more branches, each a loose ref as git writes one (a file of
// its own holding the id), all at main's commit.
struct HomeWithLooseRefs {
    orv::testing::TestHome home;
    fs::path worktree;
    fs::path seed;
    std::string main_id;

    explicit HomeWithLooseRefs(std::size_t count) {
        auto ensured = tracked::ensure_agent_worktree("quill");
        EXPECT_TRUE(ensured.has_value());
        worktree = ensured.value_or(fs::path());
        seed = owlery::seed_repo_dir();
        main_id = git_out(seed, {"rev-parse", "main"});
        for (std::size_t i = 0; i < count; ++i) {
            write_text(seed / "refs" / "heads" / ("a-many-" + std::to_string(i)), main_id + "\n");
        }
    }
    // Every loose ref, wherever in refs/.
    std::size_t loose() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(seed / "refs")) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }
    std::string listed() const {
        return git_out(seed, {"for-each-ref", "--format=%(refname) %(objectname)"});
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view line : base::split(text, '\n')) {
        lines.emplace_back(line);
    }
    return lines;
}

std::size_t runs_of(const orv::testing::LoggingGit& git, const std::string& command) {
    std::size_t count = 0;
    for (const std::string& run : git.commands()) {
        count += run.find(" " + command) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Below the threshold a commit's check costs a look at the ref files and no git run; from it on,
// the refs are packed, and every ref still names what it named.
TEST(PackRefsTest, RefsArePackedOnceEnoughAreLoose) {
    for (const std::size_t more : {kLooseRefsWorthPacking - 10, kLooseRefsWorthPacking}) {
        SCOPED_TRACE(more);
        HomeWithLooseRefs refs(more);
        const std::size_t before = refs.loose();
        const std::string listed = refs.listed();
        orv::testing::LoggingGit git;
        pack_refs_if_many_loose(owlery::home_layout());
        const bool enough = before >= kLooseRefsWorthPacking;
        EXPECT_EQ(runs_of(git, "pack-refs"), enough ? 1u : 0u) << before;
        EXPECT_EQ(refs.loose(), enough ? 0u : before);
        EXPECT_EQ(refs.listed(), listed);
    }
}

// The pack runs on the first commit past the threshold, before the sync reads the refs.
TEST(PackRefsTest, TheFirstCommitPastManyLooseRefsPacksThem) {
    HomeWithLooseRefs refs(kLooseRefsWorthPacking + 40);
    write_text(refs.worktree / "notes.md", "notes\n");
    ASSERT_TRUE(
        tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "notes"));
    // The commit's own branch too: it was written before the pack.
    EXPECT_EQ(refs.loose(), 0u);
    EXPECT_EQ(lines_of(git_out(refs.seed,
                               {"for-each-ref", "--format=%(objectname)", "refs/heads/a-many-*"})),
              std::vector<std::string>(kLooseRefsWorthPacking + 40, refs.main_id));
    EXPECT_EQ(git_out(refs.seed, {"show", "a-quill:notes.md"}), "notes");
}

// Another writer's repository-wide step is under way: the pack waits for a later commit, and this
// one does not wait for it.
TEST(PackRefsTest, APackWaitsForNoOtherWriter) {
    HomeWithLooseRefs refs(kLooseRefsWorthPacking + 10);
    const owlery::Layout layout = owlery::home_layout();
    std::promise<void> held;
    std::promise<void> done;
    std::thread other([&] {
        auto lock = owlery::lock_repository(layout, 5s);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    orv::testing::LoggingGit git;
    const auto started = std::chrono::steady_clock::now();
    pack_refs_if_many_loose(layout);
    const auto took = std::chrono::steady_clock::now() - started;
    done.set_value();
    other.join();
    EXPECT_EQ(runs_of(git, "pack-refs"), 0u);
    EXPECT_GE(refs.loose(), kLooseRefsWorthPacking);
    EXPECT_LT(took, 2s);
}

// A repair packs every ref, however few are loose. The daily housekeeping packs them as a commit
// does, only when many are loose: a ref's own file tells when the sync last moved it.
TEST(PackRefsTest, ARepairPacksEveryRefTheDailyHousekeepingOnlyMany) {
    for (const std::size_t more : {std::size_t{3}, kLooseRefsWorthPacking}) {
        SCOPED_TRACE(more);
        HomeWithLooseRefs refs(more);
        const std::size_t before = refs.loose();
        const std::string listed = refs.listed();
        housekeep_if_due();
        EXPECT_EQ(refs.loose(), before >= kLooseRefsWorthPacking ? 0u : before);
        EXPECT_EQ(refs.listed(), listed);
        write_text(refs.seed / "refs" / "heads" / "a-after", refs.main_id + "\n");
        ASSERT_TRUE(housekeep().has_value());
        EXPECT_EQ(refs.loose(), 0u);
    }
}

// A pack ended at its limit leaves packed-refs.lock, which would make every later pack and every
// deletion of a ref fail: the one the run made goes; one that was there before the run stays.
TEST(PackRefsTest, APackEndedAtItsLimitLeavesNoLockOfItsOwn) {
    for (const bool locked_before : {false, true}) {
        SCOPED_TRACE(locked_before);
        HomeWithLooseRefs refs(0);
        const fs::path lock = refs.seed / "packed-refs.lock";
        if (locked_before) {
            write_text(lock, "");
        }
        orv::testing::FakeGit git(
            {{"pack-refs", {"write", lock.string(), "", "sleep", "20000"}}, {"gc", {"exit", "0"}}});
        const auto kept = housekeep(400ms);
        ASSERT_FALSE(kept.has_value());
        EXPECT_TRUE(std::holds_alternative<git::TimedOut>(kept.error()));
        EXPECT_EQ(fs::exists(lock), locked_before);
    }
}

}  // namespace
}  // namespace orv::sync
