// Every failure a person meets on the way, as the README's table lists it: what happened in orv's
// terms and what to do next, one sentence each, with nothing of git's or CLI11's forms left in.

#include <orv/cli/mishaps.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

using ops::FileChange;

TEST(MishapWordsTest, EachFailureSaysWhatAndWhatNext) {
    struct Case {
        std::string name;
        Mishap words;
        std::string what;
        std::string next;  // empty: a usage error, whose next step is the usage line after it
    };
    const std::vector<ops::WorktreeFile> seven = {
        {"a.md", FileChange::Modified}, {"b.md", FileChange::Added},
        {"c.md", FileChange::Deleted},  {"d.md", FileChange::Renamed},
        {"e.md", FileChange::Unmerged}, {"f.md", FileChange::Untracked},
        {"g.md", FileChange::Ignored},
    };
    const std::vector<Case> cases = {
        {"argument missing", usage_needs("orv commit", "PATH...", "Files of its\nworktree"),
         "`orv commit` needs PATH... (files of its worktree)", ""},
        {"option missing", usage_needs("orv restore", "--at COMMIT", "The commit."),
         "`orv restore` needs --at COMMIT (the commit)", ""},
        {"a group alone", usage_needs_command("orv agent", {"add", "list", "remove"}),
         "`orv agent` needs a command: add, list or remove", ""},
        {"unknown option, one near", usage_unknown_option("orv", "-V", "-v"),
         "`orv` has no option -V; did you mean -v?", ""},
        {"unknown option", usage_unknown_option("orv status", "--frob", ""),
         "`orv status` has no option --frob", ""},
        {"one word too many", usage_too_many("orv status", {"bob"}),
         "`orv status` takes no word 'bob' there", ""},
        {"words too many", usage_too_many("orv path", {"a", "b"}),
         "`orv path` takes no words 'a' and 'b' there", ""},
        {"no value", usage_needs_value("orv restore", "--at", "COMMIT"),
         "--at of `orv restore` needs COMMIT after it", ""},
        {"quiet and verbose", usage_quiet_and_verbose(),
         "-q and -v cannot go together: -q asks for less, -v for more", ""},
        {"empty message", usage_empty_message(),
         "the commit message is empty: say in -m MESSAGE what the commit holds, as git asks", ""},
        {"count", usage_not_a_count("-n", "abc"), "-n takes a number of commits, not 'abc'", ""},
        {"no stored remote", usage_no_stored_remote(),
         "no remote is stored yet: give its URL once, `orv sync enable URL`", ""},
        {"three commits", usage_too_many_commits("orv diff"),
         "`orv diff` compares at most two commits; paths go after \"--\" (`orv diff ID -- "
         "PATH`)",
         ""},
        {"colour", usage_colour_when("blue"), "--color takes always, never or auto, not 'blue'",
         ""},
        {"--home", home_unusable("/proc/x", HomeSource::Option, "No such file or directory"),
         "cannot use --home /proc/x: the directory cannot be made (No such file or directory)",
         "Give --home a directory you can create and write to."},
        {"ORV_HOME", home_unusable("/ro/h", HomeSource::Environment, "Permission denied"),
         "cannot use the home ORV_HOME names, /ro/h: the directory cannot be made (Permission "
         "denied)",
         "Point ORV_HOME at a directory you can create and write to, or unset it."},
        {"default home", home_unusable("/home/me/.local/share/orv", HomeSource::Default, "x"),
         "cannot make the home /home/me/.local/share/orv (x)",
         "Set ORV_HOME to a directory you can write to, or give --home DIR."},
        {"no home at all",
         home_unusable("", HomeSource::Default, "XDG_DATA_HOME or HOME must be set"),
         "orv cannot tell where its home goes: XDG_DATA_HOME or HOME must be set",
         "Set ORV_HOME to a directory, or give --home DIR."},
        {"missing file", missing_payload_file("quill", "nothere.md"),
         "nothere.md is not in quill's worktree, nor in its last commit",
         "Paths are relative to `orv path quill`; `orv status quill` lists the files that "
         "changed."},
        {"outside", outside_worktree("quill", "../bob/x"),
         "../bob/x is not a file of quill's worktree",
         "Name files relative to `orv path quill`, without \"..\" out of it or into .git."},
        {"unknown commit", unknown_commit("quill", "deadbeef"),
         "no commit deadbeef in quill's history", "`orv log quill` lists its commits."},
        {"another's commit", not_in_history("quill", "a-bob"),
         "a-bob is a commit, but not one of quill's", "`orv log quill` lists its commits."},
        {"not at commit", not_at_commit("quill", "x.md", "HEAD~2"), "x.md did not exist at HEAD~2",
         "`orv log quill x.md` lists the commits that changed it."},
        {"no worktree", no_worktree("quill"), "quill has no worktree just now",
         "`orv repair` brings it back from its branch."},
        {"no commits", no_commits("quill"), "quill has no commits yet",
         "`orv commit quill PATH... -m MESSAGE` makes its first."},
        {"removed", removed_agent("quill"),
         "quill was removed; its branch a-quill still holds its history (`orv log quill`)",
         "`orv agent add quill` brings it back on that branch."},
        {"uncommitted", uncommitted_work("quill", {{"notes.md", FileChange::Modified}}, 0),
         "quill holds work nobody committed: notes.md (modified)",
         "Commit what you want to keep (`orv commit quill PATH... -m MESSAGE`), or add --force to "
         "lose it."},
        {"uncommitted, many and stashed", uncommitted_work("quill", seven, 2),
         "quill holds work nobody committed: a.md (modified), b.md (added), c.md (deleted), d.md "
         "(renamed), e.md (conflict), 2 more files and 2 stash entries the sync set aside",
         "Commit what you want to keep (`orv commit quill PATH... -m MESSAGE`), or add --force to "
         "lose it."},
        {"unpushed", unpushed_commits("quill", 3, true),
         "a-quill holds 3 commits the remote does not have",
         "`orv sync now quill` sends them first; add --force to delete them with the branch."},
        {"never pushed", unpushed_commits("quill", 1, false),
         "a-quill holds 1 commit that never reached a remote",
         "Keep the branch (leave out --delete-branch), or add --force to delete them with it."},
        {"not a worktree",
         not_a_worktree("quill", "/h/agents/quill", "holds files but is no worktree"),
         "/h/agents/quill holds files but is no worktree; orv leaves it as it is",
         "Move what you want to keep out of it; `orv repair` then makes quill's worktree there "
         "again."},
        {"no repository", no_repository_at("/srv/gone.git"),
         "there is no git repository at /srv/gone.git",
         "Make one with `git init --bare /srv/gone.git`, or check the path (a disk that is not "
         "mounted, a typo)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.words.what, c.what) << c.name;
        EXPECT_EQ(c.words.next, c.next) << c.name;
        // One sentence each: the what ends without a period (the text adds it), the next with one.
        EXPECT_FALSE(c.words.what.ends_with(".")) << c.name;
        EXPECT_TRUE(c.words.next.empty() || c.words.next.ends_with(".")) << c.name;
        EXPECT_EQ(mishap_text(c.words), c.next.empty() ? c.what : c.what + ". " + c.next) << c.name;
        for (std::string_view stock :
             {"is required", "Could not convert", "not expected", "fatal:", "pathspec"}) {
            EXPECT_EQ(mishap_text(c.words).find(stock), std::string::npos) << c.name;
        }
    }
}

TEST(MishapWordsTest, TheStagingsUnmatchedPathIsFound) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"fatal: pathspec 'nothere.md' did not match any files\n", "nothere.md"},
        {"fatal: pathspec 'my file.md' did not match any files", "my file.md"},
        {"warning: x\nfatal: pathspec 'a/b' did not match any files\n", "a/b"},
        {"fatal: pathspec 'x' is beyond a symbolic link", std::nullopt},
        {"fatal: not a git repository", std::nullopt},
    };
    for (const auto& [words, path] : cases) {
        EXPECT_EQ(unmatched_pathspec(words), path) << words;
    }
}

}  // namespace
}  // namespace orv::cli
