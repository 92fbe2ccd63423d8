// `orv repair` on a home where a directory of the tracked layout is a link to a directory of the
// user's: it says which before it makes anything (the migration's lock, the bootstrap's objects,
// a worktree's index), and the link's target is as it was.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/ops/repair.hpp>
#include <orv/owlery/home.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_ok;
using orv::testing::write_text;

// Says what the link should lead to. A link in place of a git directory gets a target of the same
// shape, so that git could really work through it and a stray write would show.
enum class Target { Directory, BareRepository, ObjectsOfABareRepository, RefsOfABareRepository };

struct LinkPlace {
    std::string place;  // below the home
    Target target = Target::Directory;
};

// gtest finds this by argument-dependent lookup and prints the place in its reports instead of the
// raw bytes of the struct.
void PrintTo(const LinkPlace& c, std::ostream* out) {
    *out << c.place;
}

class RepairLinkTest : public ::testing::TestWithParam<LinkPlace> {};

TEST_P(RepairLinkTest, NamesTheLinkAndWritesNothingThrough) {
    if (orv::testing::kOnWindows) {
        GTEST_SKIP() << orv::testing::kNoSymlinksOnWindows;
    }
    const LinkPlace& c = GetParam();
    orv::testing::TestHome home;
    // The layout must be complete before a part of it is replaced: the commit brings the seed
    // repository, the worktree and its entry below seed/worktrees into being.
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    write_text(owlery::agent_worktree_dir("quill") / "notes.md", "notes\n");
    ASSERT_TRUE(tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "n"));

    // Made in every case, though only the repository targets use it.
    const fs::path users = home.root() / "users-repository.git";
    ASSERT_TRUE(git_ok(home.root(), {"init", "-q", "--bare", users.string()}));
    fs::path target = home.root() / "users-directory";
    // The objects and refs cases point into the user's repository, where files written by mistake
    // would mix with the user's own data.
    switch (c.target) {
        case Target::Directory:
            fs::create_directories(target);
            write_text(target / "keep.txt", "the user's\n");
            break;
        case Target::BareRepository:
            target = users;
            break;
        case Target::ObjectsOfABareRepository:
            target = users / "objects";
            break;
        case Target::RefsOfABareRepository:
            target = users / "refs";
            break;
    }
    // A migration to run, and its lock to take, where the link leaves the tracked directory.
    write_text(home.home() / "psyches" / "tracked" / "ink.md", "legacy\n");
    const fs::path link = home.home() / fs::path(c.place);
    // The real directory has to go first, as a link cannot be made over an existing name. For the
    // upper places this takes everything below with it, including the legacy file just written.
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);
    // Taken once the link is in place and before anything runs, so that a lock, object or index
    // left in the target makes the last comparison fail.
    const auto before = orv::testing::tree_snapshot(target);

    const auto repaired = repair_home();
    ASSERT_FALSE(repaired.has_value());
    const std::string said = tracked::message(repaired.error());
    // The message must carry the full path of this very link, not just say that some link is in
    // the way.
    EXPECT_NE(said.find(link.string() + " is a symbolic link"), std::string::npos) << said;
    // An ordinary commit has to stop as well, not only a repair. Its message is checked just for
    // the kind of problem.
    const auto committed =
        tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "again");
    ASSERT_FALSE(committed.has_value());
    EXPECT_NE(tracked::message(committed.error()).find("is a symbolic link"), std::string::npos);

    // The link itself must survive too: replacing it with a real directory would leave the target
    // untouched and still undo what the user set up.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(orv::testing::tree_snapshot(target), before);
}

// Covers the layout from the top down to the entry of a single worktree, so that a check of the
// last path component alone would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Places, RepairLinkTest,
    ::testing::Values(LinkPlace{"psyches"}, LinkPlace{"psyches/tracked"},
                      LinkPlace{"psyches/tracked/.locks"},
                      LinkPlace{"psyches/tracked/seed", Target::BareRepository},
                      LinkPlace{"psyches/tracked/seed/objects", Target::ObjectsOfABareRepository},
                      LinkPlace{"psyches/tracked/seed/refs", Target::RefsOfABareRepository},
                      LinkPlace{"psyches/tracked/agents"}, LinkPlace{"psyches/tracked/projects"},
                      LinkPlace{"psyches/tracked/seed/worktrees"},
                      LinkPlace{"psyches/tracked/seed/worktrees/quill"}),
    [](const ::testing::TestParamInfo<LinkPlace>& param) {
        std::string name;
        for (const char ch : param.param.place) {
            // Test names may not hold slashes or dots, so psyches/tracked/.locks becomes
            // psyches_tracked__locks. The places stay distinct after this, as gtest requires. The
            // cast is needed because isalnum is undefined for negative values, which a plain char
            // can have.
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

}  // namespace
}  // namespace orv::ops
