/*
 * Feeds the text of git's link files to linked_path_text and compares the path it returns, with or
 * without a required key in front. Content that is not one plain path must give nullopt rather
 * than a partial path.
 */
#include <orv/git/link_file.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orv::git {
namespace {

using namespace std::string_view_literals;

// What a worktree's ".git" file or an admin "gitdir" file may hold, and the path it is read as.
TEST(LinkFileTest, ReadsThePathGitWroteAndNothingElse) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view prefix;
        std::optional<std::string> path;
    };
    // The NUL row needs the sv literal: built from a plain char pointer, the view would end at the
    // NUL and the row would test the valid text "gitdir: /h/w". The byte 0xff never occurs in
    // UTF-8, so that row is refused too.
    const Case cases[] = {
        {"a .git file as git writes it", "gitdir: /h/bare/worktrees/quill\n",
         "gitdir:", "/h/bare/worktrees/quill"},
        {"a relative gitdir", "gitdir: ../../bare/worktrees/quill\n",
         "gitdir:", "../../bare/worktrees/quill"},
        {"CRLF from another tool", "gitdir: /h/w\r\n", "gitdir:", "/h/w"},
        {"no space after the colon", "gitdir:/h/w", "gitdir:", "/h/w"},
        {"an admin gitdir file", "/h/agents/quill/.git\n", "", "/h/agents/quill/.git"},
        {"a path with spaces inside", "gitdir: /h/my notes/w\n", "gitdir:", "/h/my notes/w"},
        {"another key", "worktree: /h/w\n", "gitdir:", std::nullopt},
        {"the key alone", "gitdir:\n", "gitdir:", std::nullopt},
        {"empty file", "", "", std::nullopt},
        {"two lines", "gitdir: /h/w\ngitdir: /elsewhere\n", "gitdir:", std::nullopt},
        {"a NUL inside", "gitdir: /h/w\0/x"sv, "gitdir:", std::nullopt},
        {"not UTF-8", "gitdir: /h/\xff\n", "gitdir:", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linked_path_text(c.text, c.prefix), c.path);
    }
}

}  // namespace
}  // namespace orv::git
