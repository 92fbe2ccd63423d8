/*
 * Checks which paths worktree_relative_path accepts for a worktree, the name it gives them, and
 * the rule it cites when it refuses. Accepted names and refusals are both turned into strings, so
 * one table can hold either outcome. The first test judges by text alone, the second builds real
 * symbolic links on disk, and the last reads the refusals' messages.
 */
#include <orv/mcp/agent_paths.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace orv::mcp {
namespace {

namespace fs = std::filesystem;
using Why = PathRefusal::Why;
// What the check made of a path: the name git has for it, or "refused: N" for refusal N.
std::string refused(Why why) {
    // The number is the enumerator's value, so two different refusals never compare equal.
    return "refused: " + std::to_string(static_cast<int>(why));
}

// Also expects a refusal to carry the path just as it was given, so "drafts\..\..\x" must come
// back with its backslashes and not in a tidied form.
std::string checked(const fs::path& worktree, std::string_view path) {
    auto result = worktree_relative_path(worktree, path);
    if (!result) {
        EXPECT_EQ(result.error().path, path);
        return refused(result.error().why);
    }
    return *result;
}

struct PathCase {
    std::string path;
    std::string expected;
};

// As text alone: the worktree need not exist.
TEST(WorktreeRelativePathTest, KeepsPathsInsideByTheirText) {
    const fs::path worktree = fs::path("no-such-home") / "agents" / "quill";
    // Backslashes separate on every platform, and a drive letter alone makes a path absolute, as
    // in "c:x". "..notes" passes because only a whole component ".." climbs. The NUL case gives
    // its length, 3, since a plain literal would end at "a". ".GIT", ".git." and ".git " are
    // refused because Windows can open the .git directory under such spellings.
    const std::vector<PathCase> cases = {
        {"notes.md", "notes.md"},
        {"./drafts//plan.md", "drafts/plan.md"},
        {"drafts\\plan.md", "drafts/plan.md"},
        {"notes[1].md", "notes[1].md"},
        {"..notes", "..notes"},
        {".github/x", ".github/x"},
        {"", refused(Why::Empty)},
        {".", refused(Why::Empty)},
        {"./", refused(Why::Empty)},
        {std::string("a\0b", 3), refused(Why::NotText)},
        {"/etc/passwd", refused(Why::Absolute)},
        {"\\\\server\\share\\x", refused(Why::Absolute)},
        {"C:\\Users\\x", refused(Why::Absolute)},
        {"c:x", refused(Why::Absolute)},
        {"..", refused(Why::Parent)},
        {"../bob/notes.md", refused(Why::Parent)},
        {"drafts/../../bob/notes.md", refused(Why::Parent)},
        {"drafts\\..\\..\\x", refused(Why::Parent)},
        // Even a ".." that would come back inside: the rule is simple to state and to keep.
        {"drafts/../notes.md", refused(Why::Parent)},
        {".git", refused(Why::GitDirectory)},
        {".git/config", refused(Why::GitDirectory)},
        {"drafts/.git/x", refused(Why::GitDirectory)},
        {".GIT/config", refused(Why::GitDirectory)},
        {".git./config", refused(Why::GitDirectory)},
        {".git /config", refused(Why::GitDirectory)},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(checked(worktree, c.path), c.expected) << c.path;
    }
}

TEST(WorktreeRelativePathTest, RefusesLinksLeadingOut) {
    testing::TempDir dir;
    const fs::path worktree = dir.path() / "quill";
    const fs::path outside = dir.path() / "bob";
    fs::create_directories(worktree / "drafts");
    fs::create_directories(worktree / ".git");
    fs::create_directories(outside);
    testing::write_text(worktree / "notes.md", "notes");
    testing::write_text(outside / "secret.md", "secret");
    std::error_code ec;
    // The first link is made with an error code, to skip the test where links are not allowed. The
    // later ones may throw, as by then links are known to work.
    fs::create_directory_symlink(outside, worktree / "bob", ec);
    if (ec) {
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    fs::create_symlink(outside / "secret.md", worktree / "secret.md");
    fs::create_directory_symlink(worktree / "drafts", worktree / "current");
    fs::create_symlink("notes.md", worktree / "latest.md");
    // This link stays inside the worktree but lands in .git, so the refusal expected is
    // GitDirectory and not LinkOutside.
    fs::create_directory_symlink(worktree / ".git", worktree / "repo");
    // The target does not exist, yet writing through the link would create it outside the
    // worktree.
    fs::create_symlink(dir.path() / "nowhere", worktree / "dangling.md");
    // Resolved from drafts, the target is the worktree's own "bob", itself a link to the outside:
    // two links have to be followed to see where it ends.
    fs::create_symlink("../bob/secret.md", worktree / "drafts" / "up.md");

    // An accepted link keeps its own name: "latest.md" does not turn into "notes.md".
    // "new/file.md" shows that a path need not exist yet.
    const std::vector<PathCase> cases = {
        {"notes.md", "notes.md"},
        {"new/file.md", "new/file.md"},
        {"current/plan.md", "current/plan.md"},
        {"latest.md", "latest.md"},
        {"bob/secret.md", refused(Why::LinkOutside)},
        {"bob", refused(Why::LinkOutside)},
        {"secret.md", refused(Why::LinkOutside)},
        {"drafts/up.md", refused(Why::LinkOutside)},
        {"dangling.md", refused(Why::LinkOutside)},
        {"repo/config", refused(Why::GitDirectory)},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(checked(worktree, c.path), c.expected) << c.path;
    }
}

TEST(PathRefusalTest, EachRefusalNamesThePathAndTheRule) {
    const std::vector<std::pair<Why, std::string>> cases = {
        {Why::Empty, "names no file"},  {Why::NotText, "NUL character"},
        {Why::Absolute, "is absolute"}, {Why::Parent, "climbs out"},
        {Why::GitDirectory, ".git"},    {Why::LinkOutside, "symbolic link"},
    };
    // Only a telling fragment of each message is fixed, along with the path in quotes; the rest of
    // the wording may change.
    for (const auto& [why, words] : cases) {
        const std::string message = PathRefusal{why, "x/y"}.message();
        EXPECT_NE(message.find("\"x/y\""), std::string::npos) << message;
        EXPECT_NE(message.find(words), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace orv::mcp
