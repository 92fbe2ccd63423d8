/*
 * Checks how an agent's work is read back: naming a path in its worktree, reading a file or
 * directory at a commit, diffing, and listing history with stats and patches. The fixture makes
 * real commits through the tracked layer in a test home, and the tests then compare the library's
 * answers with known bytes, ids and line counts. Refusals come back as values, so the tests unwrap
 * the error and compare its reason. The parser test needs no repository and works on raw text in
 * the shape git prints.
 */
#include <orv/ops/content.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/ops/history.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;
using Why = ContentRefused::Why;

// A failure of another kind gives nothing, which compares unequal to each reason, so a git error
// cannot pass for an expected refusal.
std::optional<Why> refusal_of(const ContentError& error) {
    if (const auto* refused = std::get_if<ContentRefused>(&error)) {
        return refused->why;
    }
    return std::nullopt;
}

// gtest builds a new fixture object for each test, so every test starts with a TestHome of its own
// and no commits.
class ContentTest : public ::testing::Test {
  protected:
    fs::path worktree(std::string_view id = "quill") const {
        return owlery::agent_worktree_dir(id);
    }
    // Writes the files and commits them; gives the new commit's id.
    std::string commit(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& message, std::string_view id = "quill") {
        // Needed before the first write, and harmless on later calls for the same id, so a test
        // can commit several times in a row. The checks here are EXPECT and not ASSERT because the
        // function returns a value, and ASSERT compiles only in a function returning void.
        EXPECT_TRUE(tracked::ensure_agent_worktree(id).has_value());
        std::vector<std::string> paths;
        for (const auto& [path, text] : files) {
            // A path such as drafts/plan.md needs its directory made first. The text is UTF-8 and
            // is converted explicitly, so that a name with an accent reaches the disk unchanged
            // where the platform's narrow encoding is another one.
            fs::create_directories((worktree(id) / platform::path_from_utf8(path)).parent_path());
            write_text(worktree(id) / platform::path_from_utf8(path), text);
            paths.push_back(path);
        }
        auto committed = tracked::commit_agent_payload(id, paths, message);
        EXPECT_TRUE(committed.has_value()) << tracked::debug(committed.error());
        // The full id: tests shorten it to try abbreviations and compare it with the id the
        // library resolves.
        return git_out(worktree(id), {"rev-parse", "HEAD"});
    }

    // The owlery functions take no home as an argument, so this has to be in place before the
    // first of them is called and has to outlive the last.
    orv::testing::TestHome home_;
};

TEST_F(ContentTest, PathsStayInsideTheWorktree) {
    // No worktree or commit is made in this test, so the names are worked out for files that need
    // not exist.
    const std::string top = platform::path_to_utf8_lossy(worktree());
    const std::string elsewhere = platform::path_to_utf8_lossy(home_.root() / "notes.md");
    struct Case {
        std::string path;
        std::optional<std::string> named;  // nothing: refused
    };
    // Dots are folded before the check: a/../b.md never leaves the top and becomes b.md, while
    // a/../../x ends one level above it and is refused. An absolute path below the top is cut to
    // its relative name, and the top itself becomes the empty name. A leading dash or a pathspec
    // such as :(glob)* stays a plain file name. The repository's own .git is refused at every
    // depth tried and in capitals too, since some file systems ignore case. The NUL case gives its
    // length, as the literal would otherwise end after "a".
    const std::vector<Case> cases = {
        {"notes.md", "notes.md"},
        {"./drafts//plan.md", "drafts/plan.md"},
        {"drafts/", "drafts"},
        {"a/../b.md", "b.md"},
        {"my file.md", "my file.md"},
        {"-n", "-n"},
        {":(glob)*", ":(glob)*"},
        {".", ""},
        {"", ""},
        {top + "/notes.md", "notes.md"},
        {top, ""},
        {"../bob/notes.md", std::nullopt},
        {"a/../../x", std::nullopt},
        {"..", std::nullopt},
        {".git", std::nullopt},
        {".git/config", std::nullopt},
        {"drafts/.GIT/x", std::nullopt},
        {elsewhere, std::nullopt},
        {top + "/../bob/notes.md", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        auto named = worktree_path("quill", c.path);
        if (c.named) {
            // ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(named.has_value()) << c.path;
            EXPECT_EQ(*named, *c.named) << c.path;
        } else {
            ASSERT_FALSE(named.has_value()) << c.path << " gave " << named.value_or("");
            EXPECT_EQ(named.error().why, Why::OutsideWorktree);
            // The error carries the path as the caller typed it, not the folded form, so that a
            // message can quote it.
            EXPECT_EQ(named.error().path, c.path);
        }
    }
}

// The bytes as committed: no trimming of the last newline, no re-encoding, binary kept.
TEST_F(ContentTest, FileAtCommitGivesTheBytesAsCommitted) {
    // A lone E9 byte is not valid UTF-8, so a decoding step on the way would change or drop it.
    // The two newlines at the end catch a reader that trims.
    const std::string latin1 = "caf\xE9\n\n";
    // The length of 7 is given because the bytes hold a NUL, at which a plain literal would end
    // after four.
    const std::string binary("\x89PNG\0\x01\x02", 7);
    const std::string first = commit({{"notes.md", "one\n\n"},
                                      {"latin1.txt", latin1},
                                      {"image.png", binary},
                                      {"drafts/plan.md", "plan\n"}},
                                     "first");
    // Changes notes.md alone: HEAD and HEAD~1 now differ in that one file, and the others must
    // still be found at HEAD though an older commit brought them.
    commit({{"notes.md", "two\n"}}, "second");

    // Eight characters of the id are enough to find the commit, and the answer reports the full
    // id.
    auto notes = file_at_commit("quill", first.substr(0, 8), "notes.md");
    ASSERT_TRUE(notes.has_value()) << message(notes.error());
    EXPECT_EQ(notes->content, "one\n\n");
    EXPECT_EQ(notes->commit.commit, first);
    EXPECT_EQ(notes->kind, EntryKind::File);
    EXPECT_FALSE(notes->binary);
    EXPECT_EQ(file_at_commit("quill", "HEAD", "notes.md")->content, "two\n");
    // The path is folded as in worktree_path, so ./notes.md reads the same entry as notes.md.
    EXPECT_EQ(file_at_commit("quill", "HEAD~1", "./notes.md")->content, "one\n\n");
    EXPECT_EQ(file_at_commit("quill", "HEAD", "latin1.txt")->content, latin1);
    auto image = file_at_commit("quill", "HEAD", "image.png");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->content, binary);
    EXPECT_TRUE(image->binary);

    // A directory is an answer too, not a refusal. Its entries carry the bare name, plan.md, and
    // not drafts/plan.md.
    auto drafts = file_at_commit("quill", "HEAD", "drafts");
    ASSERT_TRUE(drafts.has_value());
    EXPECT_EQ(drafts->kind, EntryKind::Directory);
    EXPECT_EQ(drafts->entries, (std::vector<DirectoryEntry>{{"plan.md", EntryKind::File}}));
    // The empty path is the top of the worktree. Directories and files come in one list in name
    // order, and drafts is not descended into.
    auto top = file_at_commit("quill", "HEAD", "");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->entries, (std::vector<DirectoryEntry>{{"drafts", EntryKind::Directory},
                                                         {"image.png", EntryKind::File},
                                                         {"latin1.txt", EntryKind::File},
                                                         {"notes.md", EntryKind::File}}));
}

TEST_F(ContentTest, FileAtCommitRefusesWhatIsNotTheAgents) {
    // Worktrees of all agents share one repository, so bob's commit id can be resolved from
    // quill's side. It must be refused for its history and not as unknown.
    const std::string bobs = commit({{"bob.md", "bob\n"}}, "bob's", "bob");
    commit({{"notes.md", "one\n"}}, "first");
    // This agent has a worktree but no commit of its own, unlike "nobody", which has neither.
    ASSERT_TRUE(tracked::ensure_agent_worktree("empty").has_value());
    struct Case {
        std::string id;
        std::string commit;
        std::string path;
        std::optional<Why> why;
    };
    // The reasons show how far a request got. An option-like commit is looked up as a revision and
    // is unknown, a-bob resolves but lies outside quill's history, and a bad path is refused even
    // with a good commit. HEAD~1 is unknown for "empty", whose branch has nothing below its
    // starting commit.
    const std::vector<Case> cases = {
        {"quill", "HEAD", "missing.md", Why::NotAtCommit},
        // ls-tree would list what a pattern matches: only the literal name counts.
        {"quill", "HEAD", "notes.m*", Why::NotAtCommit},
        {"quill", "HEAD", "notes.md/x", Why::NotAtCommit},
        {"quill", "deadbeef", "notes.md", Why::UnknownCommit},
        {"quill", "--output=/tmp/x", "notes.md", Why::UnknownCommit},
        {"quill", bobs, "bob.md", Why::NotInHistory},
        {"quill", "a-bob", "bob.md", Why::NotInHistory},
        {"quill", "HEAD", "../bob/bob.md", Why::OutsideWorktree},
        {"quill", "HEAD", ".git/config", Why::OutsideWorktree},
        {"empty", "HEAD~1", "x", Why::UnknownCommit},
        {"nobody", "HEAD", "x", Why::NoCommits},
    };
    for (const Case& c : cases) {
        auto file = file_at_commit(c.id, c.commit, c.path);
        ASSERT_FALSE(file.has_value()) << c.commit << ":" << c.path;
        EXPECT_EQ(refusal_of(file.error()), c.why)
            << c.commit << ":" << c.path << " " << message(file.error());
    }
    // A shown commit cannot end in another agent's history either.
    auto root = agent_commit("quill", "HEAD~1");
    // quill has made one commit, so HEAD~1 is the commit its branch started from: it resolves, yet
    // does not count as quill's history.
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(refusal_of(root.error()), Why::NotInHistory);
}

TEST_F(ContentTest, DiffOfTheWorktreeAndBetweenCommits) {
    const std::string first = commit(
        {{"notes.md", "a\nb\nc\n"}, {"old.md", "old\n"}, {"image.png", std::string("\0", 1)}},
        "first");
    // old.md is left alone, so it must not show up between the two commits. The image grows from
    // one byte to two, both versions holding a NUL, which makes git treat it as binary.
    const std::string second =
        commit({{"notes.md", "a\nB\nc\nd\n"}, {"image.png", std::string("\0\1", 2)}}, "second");

    // The request holds the older side, the newer side, the paths and whether to include the
    // patch. An empty list of paths stands for all of them.
    auto between = agent_diff("quill", {first, second, {}, true});
    ASSERT_TRUE(between.has_value()) << message(between.error());
    EXPECT_EQ(between->from.commit, first);
    EXPECT_EQ(between->to->commit, second);
    // In notes.md b becomes B and d is new: two lines added, one removed. A binary file has no
    // line counts, which is kept apart from a count of zero.
    EXPECT_EQ(
        between->changes.files,
        (std::vector<FileStat>{{"image.png", std::nullopt, std::nullopt}, {"notes.md", 2, 1}}));
    EXPECT_NE(between->changes.patch.find("diff --git a/notes.md b/notes.md\n"), std::string::npos)
        << between->changes.patch;
    EXPECT_NE(between->changes.patch.find("\n-b\n+B\n c\n+d\n"), std::string::npos);

    // The worktree against HEAD: tracked files only, a deletion included.
    write_text(worktree() / "notes.md", "changed\n");
    // Deleted on disk without telling git, so the index still lists it and the diff has to find
    // the loss by itself.
    fs::remove(worktree() / "old.md");
    write_text(worktree() / "new.md", "untracked\n");
    auto now = agent_diff("quill", {});
    ASSERT_TRUE(now.has_value()) << message(now.error());
    // An empty newer side says that the comparison ran against the files on disk.
    EXPECT_FALSE(now->to.has_value());
    EXPECT_EQ(now->from.commit, second);
    // notes.md had the four lines a, B, c and d and now has one other line: 1 added, 4 removed.
    // old.md loses its only line, and the untracked new.md is absent.
    EXPECT_EQ(now->changes.files, (std::vector<FileStat>{{"notes.md", 1, 4}, {"old.md", 0, 1}}));
    // The path filter drops notes.md, and without the patch flag the counts still come while the
    // patch stays empty.
    auto one_path = agent_diff("quill", {std::nullopt, std::nullopt, {"old.md"}, false});
    ASSERT_TRUE(one_path.has_value());
    EXPECT_EQ(one_path->changes.files, (std::vector<FileStat>{{"old.md", 0, 1}}));
    EXPECT_EQ(one_path->changes.patch, "");
    // Against an older commit, to the worktree.
    auto since_first = agent_diff("quill", {first, std::nullopt, {"image.png"}, true});
    ASSERT_TRUE(since_first.has_value());
    // The image changed in the second commit and not on disk since. That one entry shows that the
    // older commit, and not HEAD, was the starting side.
    EXPECT_EQ(since_first->changes.files.size(), 1u);
    // A diff looks without taking the index lock an agent's commit would need.
    EXPECT_FALSE(fs::exists(worktree() / ".git" / "index.lock"));

    // Takes away the directory but not the commits, which live in the shared repository.
    fs::remove_all(worktree());
    auto gone = agent_diff("quill", {});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(refusal_of(gone.error()), Why::NoWorktree);
    // Between commits the worktree is not needed.
    EXPECT_TRUE(agent_diff("quill", {first, "HEAD", {}, false}).has_value());
}

// The user's diff settings change what a person's own `git diff` prints; what the library reads
// and hands on stays one form: no external diff program runs, no prefixes vanish.
TEST_F(ContentTest, TheUsersDiffSettingsChangeNothing) {
    // The accent matters: with quotePath on, git would print this name in quotes with octal
    // escapes, and the headers compared below would not match.
    const std::string first = commit({{"caf\u00E9.md", "one\n"}}, "first");
    commit({{"caf\u00E9.md", "two\n"}}, "second");
    // The external program leaves this file behind when it runs, which is the only trace it would
    // leave, as it prints nothing and exits with success.
    const fs::path ran = home_.root() / "external-ran";
    const fs::path external = home_.root() / "external-diff";
    orv::testing::write_script(external,
                               "touch '" + platform::path_to_utf8_lossy(ran) + "'\nexit 0\n");
    // Written after both commits, so that the settings bear on the reads alone. Each would alter
    // the text: noprefix and mnemonicPrefix change the a/ and b/ in headers, context drops the
    // lines around a change, and follow alters the log of a single path.
    write_text(home_.root() / "gitconfig",
               orv::testing::caller_global_config_include() + "[diff]\n\texternal = \"" +
                   external.generic_string() +
                   "\"\n\tnoprefix = true\n\tmnemonicPrefix = true\n\trenames = copies\n"
                   "\tcontext = 0\n[core]\n\tquotePath = true\n[log]\n\tfollow = true\n");

    auto between = agent_diff("quill", {first, "HEAD", {}, true});
    ASSERT_TRUE(between.has_value()) << message(between.error());
    // The index line must come right after the header, which also shows that git's own diff made
    // the text.
    EXPECT_TRUE(
        between->changes.patch.starts_with("diff --git a/caf\u00E9.md b/caf\u00E9.md\nindex "))
        << between->changes.patch;
    // A limit of 0 means no limit: both commits come back.
    auto history = agent_history("quill", "caf\u00E9.md", 0, HistoryDetail::Patch);
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_NE((*history)[0].changes.patch.find("--- a/caf\u00E9.md\n+++ b/caf\u00E9.md\n"),
              std::string::npos)
        << (*history)[0].changes.patch;
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ContentTest, HistoryWithStatsAndPatches) {
    commit({{"notes.md", "one\n"}}, "first");
    // A message may hold the bytes the log's records are told apart by.
    commit({{"notes.md", "two\n"}, {"more.md", "x\ny\n"}}, "odd \x1e subject \x1f here");
    commit({{"other.md", "o\n"}}, "third");

    // Without a path the whole branch is listed, newest first, and the commit the branch started
    // from is left out: three commits made, three returned.
    auto stats = agent_history("quill", std::nullopt, 0, HistoryDetail::Stat);
    ASSERT_TRUE(stats.has_value());
    ASSERT_EQ(stats->size(), 3u);
    EXPECT_EQ((*stats)[0].subject, "third");
    EXPECT_EQ((*stats)[0].changes.files, (std::vector<FileStat>{{"other.md", 1, 0}}));
    EXPECT_EQ((*stats)[1].subject, "odd \x1e subject \x1f here");
    // Each commit is counted against the one before: more.md is new with two lines, and notes.md
    // has one line replaced, so 1 added and 1 removed.
    EXPECT_EQ((*stats)[1].changes.files,
              (std::vector<FileStat>{{"more.md", 2, 0}, {"notes.md", 1, 1}}));
    EXPECT_EQ((*stats)[1].changes.patch, "");
    EXPECT_EQ((*stats)[2].changes.files, (std::vector<FileStat>{{"notes.md", 1, 0}}));

    // The limit counts commits that touch the path. The newest commit changed only other.md, so
    // the one returned is the second.
    auto patches = agent_history("quill", "notes.md", 1, HistoryDetail::Patch);
    ASSERT_TRUE(patches.has_value());
    ASSERT_EQ(patches->size(), 1u);
    const std::string& patch = (*patches)[0].changes.patch;
    // Both ends are checked because the patch is cut out of a longer log: no separator or blank
    // line may cling to it. The part for more.md, changed in the same commit, is filtered out too.
    EXPECT_TRUE(patch.starts_with("diff --git a/notes.md b/notes.md\n")) << patch;
    EXPECT_TRUE(patch.ends_with("-one\n+two\n")) << patch;
    // Without detail, the same commits as before.
    auto plain = agent_history("quill", std::nullopt);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 3u);
    EXPECT_TRUE((*plain)[0].changes.files.empty());
    // The full message goes on after the subject with a trailer added at commit time, which the
    // subject alone does not show.
    EXPECT_TRUE((*plain)[1].message.starts_with("odd \x1e subject \x1f here\n\nMachine: "))
        << (*plain)[1].message;

    // A single commit comes with stats and patch without asking for detail, and its files are in
    // name order, so more.md leads.
    auto shown = agent_commit("quill", "HEAD~1");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->subject, "odd \x1e subject \x1f here");
    EXPECT_EQ(shown->changes.files.size(), 2u);
    EXPECT_TRUE(shown->changes.patch.starts_with("diff --git a/more.md b/more.md\n"));
}

TEST(ParseChangesTest, FilesThenThePatch) {
    struct Case {
        std::string text;
        bool with_patch;
        Changes changes;
    };
    using std::string_literals::operator""s;
    // Each file is "added TAB removed TAB path NUL", and one more NUL stands before the patch. The
    // path is all that follows the second tab, so it may hold a tab itself, and dashes for counts
    // mean binary. A record without tabs yields no file. The s suffix keeps the NULs inside the
    // text, and the literal is split before "3" because \03 would be read as one octal escape.
    const std::vector<Case> cases = {
        {"", true, {}},
        {"1\t2\tnotes.md\0"s, false, {{{"notes.md", 1, 2}}, ""}},
        {"-\t-\timage.png\0"
         "3\t0\tmy\tfile.md\0"s,
         false,
         {{{"image.png", std::nullopt, std::nullopt}, {"my\tfile.md", 3, 0}}, ""}},
        {"1\t1\ta.md\0\0diff --git a/a.md b/a.md\n-x\n+y\n"s,
         true,
         {{{"a.md", 1, 1}}, "diff --git a/a.md b/a.md\n-x\n+y\n"}},
        {"broken\0"s, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_changes(c.text, c.with_patch), c.changes)
            << ::testing::PrintToString(c.text);
    }
    // Inside a log, the changes end where the next record begins.
    std::string_view rest;
    // The patch runs up to the \x1e byte, which is left at the front of the rest for the caller to
    // recognise the next record.
    const std::string log = "1\t0\ta.md\0\0diff\n+x\n\x1enext"s;
    EXPECT_EQ(parse_changes(log, true, &rest), (Changes{{{"a.md", 1, 0}}, "diff\n+x\n"}));
    EXPECT_EQ(rest, "\x1enext");
    // With no patch the next record follows straight after the NUL that ends the last path.
    const std::string without_patch = "2\t0\tb.md\0\x1enext"s;
    EXPECT_EQ(parse_changes(without_patch, false, &rest), (Changes{{{"b.md", 2, 0}}, ""}));
    EXPECT_EQ(rest, "\x1enext");
}

}  // namespace
}  // namespace orv::ops
