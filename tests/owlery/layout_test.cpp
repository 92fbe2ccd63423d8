/*
 * Checks where things lie below a home directory and how the names there are formed. One test
 * compares computed paths with literal ones. Another has the library build a worktree in a
 * temporary home and looks for the results at the computed places, so the layout and the code that
 * creates files cannot drift apart. The rest cover the naming rules: owners recovered from salvage
 * names, and the names reserved for the layout.
 */
#include <orv/owlery/layout.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/git/link_file.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::owlery {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;

// Every path, as the home's documented layout has it.
TEST(HomeLayoutTest, EveryPathBelowTheHome) {
    // Nothing here creates "h"; the comparisons below are between path values, not files on disk.
    const Layout layout = layout_at(fs::path("h"));
    const fs::path tracked = fs::path("h") / "psyches" / "tracked";
    struct Case {
        fs::path made;
        fs::path expected;
    };
    const Case cases[] = {
        {layout.settings(), fs::path("h") / "settings.json"},
        {layout.settings_lock(), fs::path("h") / "settings.json.lock"},
        {layout.owlery_info("quill"), fs::path("h") / "owlery" / "quill" / "info.json"},
        {layout.tracked(), tracked},
        {layout.seed(), tracked / "seed"},
        {layout.agent("quill"), tracked / "agents" / "quill"},
        {layout.agent_info("quill"), tracked / "agents" / "quill" / "info.json"},
        {layout.worktree(WorktreeKind::Project, "notes"), tracked / "projects" / "notes"},
        {layout.worktree_record("quill"), tracked / "seed" / "worktrees" / "quill"},
        {layout.worktree_lock(WorktreeKind::Agent, "quill"),
         tracked / ".locks" / "agent-quill.lock"},
        {layout.worktree_lock(WorktreeKind::Project, "n"), tracked / ".locks" / "project-n.lock"},
        {layout.repository_lock(), tracked / ".locks" / "repository.lock"},
        {layout.migration_lock(), tracked / ".locks" / "migration.lock"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.made, c.expected);
    }
    // Vector equality pins the order as well: each parent precedes its children, as tracked/seed
    // comes before tracked/seed/worktrees. The home itself is not in the list.
    EXPECT_EQ(layout.real_directories(),
              (std::vector<fs::path>{fs::path("h") / "psyches", tracked, tracked / "seed",
                                     tracked / "agents", tracked / "projects", tracked / ".locks",
                                     tracked / "seed" / "worktrees"}));
    // The kind's prefix keeps an agent and a project of the same name on different branches.
    EXPECT_EQ(worktree_branch(WorktreeKind::Agent, "quill"), "a-quill");
    EXPECT_EQ(worktree_branch(WorktreeKind::Project, "notes"), "p-notes");
    // Relative to the seed: tracked/seed/../agents/quill is tracked/agents/quill.
    EXPECT_EQ(worktree_from_seed(WorktreeKind::Agent, "quill"), "../agents/quill");
}

// What the library makes in a real home lies where the layout says: the worktree, its branch,
// git's record of it (naming the worktree back) and the agent's lock file.
TEST(HomeLayoutTest, DescribesTheHomeTheLibraryMakes) {
    // Must exist before the calls below, which are given no home path.
    TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    // The returned hold is a temporary, so the lock is let go at the end of this statement; its
    // file remains for the check below.
    ASSERT_TRUE(lock_worktree(WorktreeKind::Agent, "quill", std::chrono::milliseconds(0)));
    const Layout layout = layout_location();
    EXPECT_EQ(layout.home, home.home());
    // In a linked worktree .git is a file pointing to git's record, not a directory.
    EXPECT_TRUE(fs::is_regular_file(layout.agent("quill") / ".git"));
    EXPECT_TRUE(fs::is_regular_file(layout.worktree_lock(WorktreeKind::Agent, "quill")));
    const auto admin = git::git_dir_of(layout.agent("quill"));
    ASSERT_TRUE(admin.has_value());
    // Compares the directories themselves, so a different spelling of the same path still passes.
    EXPECT_TRUE(fs::equivalent(*admin, layout.worktree_record("quill")));
    EXPECT_EQ(git_out(layout.agent("quill"), {"symbolic-ref", "--short", "HEAD"}),
              agent_branch("quill"));
    EXPECT_EQ(git_out(layout.seed(), {"symbolic-ref", "HEAD"}), kMainRef);
    // HEAD lies directly in the seed, with no .git between.
    EXPECT_EQ(std::string(base::trim(read_text(layout.seed() / "HEAD"))), kSeedHeadText);
}

// A set-aside directory's name gives back its owner, and nothing else does.
TEST(HomeLayoutTest, SalvageNamesGiveBackTheirOwner) {
    EXPECT_EQ(salvage_owner(salvage_name("quill", "20261214T112219")), "quill");
    // An owner may contain the mark itself: splitting at the first ".salvage-" would give "a", so
    // the last one has to count.
    EXPECT_EQ(salvage_owner(salvage_name("a.salvage-b", "20261214T112219")), "a.salvage-b");
    struct Case {
        std::string entry;
        std::optional<std::string> owner;
    };
    // The stamp must be eight digits, a capital T and six digits; the third entry has seven after
    // the T. An empty owner comes back as "", distinct from no owner at all.
    const Case cases[] = {
        {"quill", std::nullopt},
        {"quill.salvage-", std::nullopt},
        {"quill.salvage-20261214T1122190", std::nullopt},
        {"quill.salvage-20261214t112219", std::nullopt},
        {".salvage-20261214T112219", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(salvage_owner(c.entry), c.owner) << c.entry;
    }
    EXPECT_EQ(salvage_mark_name("quill"), ".quill.salvaging");
}

TEST(HomeLayoutTest, LayoutNamesAreNoAgentsLegacyFiles) {
    for (const char* name : {"seed", "agents", "projects"}) {
        EXPECT_TRUE(is_layout_name(name)) << name;
    }
    // Matching is on the whole name and case-sensitive, and ".locks" does not count although the
    // layout has that directory.
    for (const char* name : {"quill", "Seed", ".locks", "seed.log"}) {
        EXPECT_FALSE(is_layout_name(name)) << name;
    }
}

}  // namespace
}  // namespace orv::owlery
