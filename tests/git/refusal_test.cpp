/*
 * Checks that what git and ssh print when a run fails is read as the right Refusal kind, and that
 * narrower questions about the same text get the right answer. Fixed tables hold messages that are
 * hard to provoke in a test. The RealCase table instead builds each situation on disk, runs git
 * there and classifies what it prints. Its arrange functions share the small repository builders,
 * and the parameterised test goes on to the run under test only if arranging recorded no failure.
 * The last test feeds hand-written trace events to the check for a credential helper that git was
 * still waiting for.
 */
#include <orv/git/refusal.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/utf8.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;

using orv::testing::fixture_git;
using orv::testing::git_ok;
using orv::testing::kOnWindows;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_script;
using orv::testing::write_text;

// What git and ssh say where the tests cannot make them say it (a remote host, a credential
// helper, another account's repository), as they say it in the C locale.
TEST(RefusalTest, GitsWordsFromRemotesAndOtherAccounts) {
    struct Case {
        std::string_view text;
        Refusal kind;
    };
    // Several rows share a phrase, so that phrase alone cannot decide the kind. "unable to access"
    // opens rows for HostNotFound, HostUnreachable and RemoteMissing, and "Could not read from
    // remote repository" closes rows of six different kinds. A "[remote rejected]" line is
    // PushDeclinedByHook when its brackets speak of a hook and PushRejected otherwise. A change to
    // the matching, or to the order in which phrases are tried, has to keep the more specific
    // words winning. Texts with no known words, the empty one included, are Other.
    const Case cases[] = {
        {"fatal: could not read Username for 'https://h': terminal prompts disabled\n",
         Refusal::CredentialsNeeded},
        {"fatal: could not read Password for 'https://bob@h': terminal prompts disabled\n",
         Refusal::CredentialsNeeded},
        {"remote: Invalid username or password.\nfatal: Authentication failed for "
         "'https://h/r.git/'\n",
         Refusal::CredentialsRefused},
        {"Host key verification failed.\r\nfatal: Could not read from remote repository.\n\n"
         "Please make sure you have the correct access rights\nand the repository exists.\n",
         Refusal::HostKeyUnknown},
        {"git@h: Permission denied (publickey).\r\nfatal: Could not read from remote "
         "repository.\n",
         Refusal::KeyRefused},
        {"ssh: Could not resolve hostname h: Name or service not known\r\nfatal: Could not read "
         "from remote repository.\n",
         Refusal::HostNotFound},
        {"fatal: unable to access 'https://h/r.git/': Could not resolve host: h\n",
         Refusal::HostNotFound},
        {"ssh: connect to host h port 22: Connection refused\r\nfatal: Could not read from "
         "remote repository.\n",
         Refusal::HostUnreachable},
        {"fatal: unable to access 'https://h/r.git/': Failed to connect to h port 443 after 1 ms: "
         "No route to host\n",
         Refusal::HostUnreachable},
        {"remote: Repository not found.\nfatal: repository 'https://github.com/me/gone.git/' not "
         "found\n",
         Refusal::RemoteMissing},
        {"ERROR: Repository not found.\nfatal: Could not read from remote repository.\n",
         Refusal::RemoteMissing},
        {"fatal: repository 'http://127.0.0.1:8080/git/missing.git/' not found\n",
         Refusal::RemoteMissing},
        {"fatal: unable to access 'https://h/r.git/': The requested URL returned error: 404 Not "
         "Found\n",
         Refusal::RemoteMissing},
        {"fatal: detected dubious ownership in repository at '/mnt/usb/notes.git'\nTo add an "
         "exception for this directory, call:\n\n\tgit config --global --add safe.directory "
         "/mnt/usb/notes.git\nfatal: Could not read from remote repository.\n",
         Refusal::DubiousOwnership},
        {"fatal: unsafe repository ('/srv/r' is owned by someone else)\n",
         Refusal::DubiousOwnership},
        // git 2.42 and later, for a branch that a worktree has checked out.
        {"fatal: 'a-quill' is already used by worktree at '/h/agents/quill'\n",
         Refusal::AlreadyUsedByWorktree},
        {" ! [remote rejected] a-quill -> a-quill (protected branch hook declined)\nerror: failed "
         "to push some refs to 'https://h/r.git'\n",
         Refusal::PushDeclinedByHook},
        {" ! [remote rejected] a-quill -> a-quill (shallow update not allowed)\nerror: failed to "
         "push some refs to '/r.git'\n",
         Refusal::PushRejected},
        {" ! [rejected]        a-quill -> a-quill (non-fast-forward)\nerror: failed to push some "
         "refs to '/r.git'\n",
         Refusal::PushNotFastForward},
        // An index of a version git does not know, and one whose checksum is wrong.
        {"error: index uses \u0024?+! extension, which we do not understand\nfatal: index file "
         "corrupt\n",
         Refusal::IndexCorrupt},
        {"error: bad index file sha1 signature\nfatal: index file corrupt\n",
         Refusal::IndexCorrupt},
        {"error: bad index version 9\n", Refusal::IndexCorrupt},
        {"fatal: something new\n", Refusal::Other},
        {"", Refusal::Other},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the text itself is printed to tell which one failed.
        EXPECT_EQ(classify_refusal(c.text), c.kind) << c.text;
    }
}

// A failed run's kind comes from git's words; a run that has none has no kind.
TEST(RefusalTest, OnlyAFinishedRunHasAKind) {
    EXPECT_EQ(refusal_of(NonZeroExit{"fatal: '/r.git' does not appear to be a git repository\n"}),
              Refusal::NotARepository);
    // Git ran and failed but said nothing: that is still a finished run, so the answer is Other
    // and not an empty optional.
    EXPECT_EQ(refusal_of(NonZeroExit{""}), Refusal::Other);
    EXPECT_EQ(refusal_of(TimedOut{}), std::nullopt);
    EXPECT_EQ(refusal_of(SpawnFailed{}), std::nullopt);
}

// The phrase counts at the start of any line, not just the first: the second text has a warning
// before it. The same words behind "hint: " do not count. "does not appear to be a git repository"
// is refused here although refusal_of reads it as NotARepository, so the two functions cannot
// stand in for each other.
TEST(RefusalTest, OutsideAnyRepositoryOnlyAtALinesStart) {
    EXPECT_TRUE(says_outside_any_repository(
        "fatal: not a git repository (or any of the parent directories): .git\n"));
    EXPECT_TRUE(says_outside_any_repository("warning: x\nfatal: not a git repository: '/x'\n"));
    EXPECT_FALSE(says_outside_any_repository("fatal: '/r' does not appear to be a git repository"));
    EXPECT_FALSE(says_outside_any_repository("hint: fatal: not a git repository"));
}

// The line has to start with git's "fatal: bad object" and name the HEAD of an entry under
// worktrees/. A dot in the entry's name (a-ash.scratch) is accepted. ORIG_HEAD is refused although
// it ends in the same four letters, so a match on the ending must include the slash before HEAD.
TEST(RefusalTest, AWorktreeBeingAddedOnlyAsItsHead) {
    EXPECT_TRUE(
        met_a_worktree_being_added("fatal: bad object worktrees/a-ash.scratch/HEAD\n"
                                   "error: /r.git did not send all necessary objects\n"));
    EXPECT_FALSE(met_a_worktree_being_added("fatal: bad object refs/heads/a-ash\n"));
    EXPECT_FALSE(met_a_worktree_being_added("fatal: bad object worktrees/a-ash/ORIG_HEAD\n"));
    EXPECT_FALSE(met_a_worktree_being_added("hint: fatal: bad object worktrees/x/HEAD\n"));
}

// Picks the one line worth showing to a user. Hints and blank lines are never chosen, and the
// result comes back without surrounding blanks or the carriage return that ssh puts before its
// newline. In the first row the "error:" line wins over the "To" and "[rejected]" lines above it.
// Git's closing words about an unreadable remote are used only when no better line exists, as the
// second and third rows show together.
TEST(RefusalTest, TheTellingLineOfALongText) {
    struct Case {
        std::string_view text;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"To /r.git\n ! [rejected] a -> a (fetch first)\nerror: failed to push some refs to "
         "'/r.git'\nhint: Updates were rejected\n",
         "error: failed to push some refs to '/r.git'"},
        // git's closing words on an unreadable remote name no cause: ssh's line before them does.
        {"git@h: Permission denied (publickey).\r\nfatal: Could not read from remote repository.\n",
         "git@h: Permission denied (publickey)."},
        {"fatal: Could not read from remote repository.\n",
         "fatal: Could not read from remote repository."},
        {"hint: one\n  what ssh said  \n", "what ssh said"},
        {"hint: only hints\n\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(telling_line(c.text), c.line) << c.text;
    }
}

// ---- what the real git says -----------------------------------------------------------------

// One situation a git run meets: `arrange` builds it under `root` and gives the run to classify
// (its directory and arguments); the kind is what its words must be read as.
struct RealCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    std::string name;
    std::function<std::pair<fs::path, std::vector<std::string>>(const fs::path& root)> arrange;
    Refusal kind;
    // It also sets the exit status the test expects: success when true, failure when false.
    bool reads_output = false;  // the words are on standard output (an answer, not a failure)
    bool needs_shell_hooks = false;
};

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function, so
// the caller carries on and the failure has to be looked for later.
void commit_in(const fs::path& repo, const std::string& file, const std::string& text,
               const std::string& message) {
    write_text(repo / file, text);
    ASSERT_TRUE(git_ok(repo, {"add", "--", file}));
    ASSERT_TRUE(git_ok(repo, with_test_identity({"commit", "-q", "-m", message})));
}

// Git is run in the parent directory because dir need not exist yet: init creates it. The parent
// must exist. EXPECT is used since ASSERT cannot appear in a function that returns a value.
fs::path new_repository(const fs::path& dir) {
    EXPECT_TRUE(git_ok(dir.parent_path(), {"init", "-q", "-b", "main", "--", dir.string()}));
    commit_in(dir, "notes.md", "one\n", "first");
    return dir;
}

// A bare remote holding main, and a clone of it that is one commit behind it.
fs::path clone_behind(const fs::path& root) {
    const fs::path remote = root / "remote.git";
    EXPECT_TRUE(git_ok(root, {"init", "-q", "--bare", "-b", "main", "--", remote.string()}));
    const fs::path first = new_repository(root / "first");
    EXPECT_TRUE(git_ok(first, {"push", "-q", remote.string(), "main"}));
    // The clone has to be made between the two pushes. It then holds "first" but not "ahead", and
    // its own commit "behind" makes the two histories diverge. As it never fetches "ahead", git
    // words the refusal as "fetch first" rather than the "non-fast-forward" of the fixed table.
    EXPECT_TRUE(git_ok(root, {"clone", "-q", remote.string(), (root / "second").string()}));
    commit_in(first, "notes.md", "two\n", "ahead");
    EXPECT_TRUE(git_ok(first, {"push", "-q", remote.string(), "main"}));
    commit_in(root / "second", "other.md", "x\n", "behind");
    return root / "second";
}

// The table is built once, on the first call. Building it runs no git, since the lambdas do their
// work only when a test calls arrange.
const std::vector<RealCase>& real_cases() {
    static const std::vector<RealCase> cases = {
        {"PushToAPathWithNoRepository",
         [](const fs::path& root) {
             // missing.git is only named, never created, so the push finds nothing at that path.
             const fs::path repo = new_repository(root / "repo");
             return std::pair{
                 repo, std::vector<std::string>{"push", (root / "missing.git").string(), "main"}};
         },
         Refusal::NotARepository},
        {"PushBehindTheRemote",
         [](const fs::path& root) {
             return std::pair{clone_behind(root),
                              std::vector<std::string>{"push", "origin", "main"}};
         },
         Refusal::PushNotFastForward},
        {"PushDeclinedByTheRemotesHook",
         [](const fs::path& root) {
             const fs::path remote = root / "remote.git";
             EXPECT_TRUE(git_ok(root, {"init", "-q", "--bare", "--", remote.string()}));
             // A pre-receive hook that exits with a nonzero status makes the remote refuse the
             // whole push.
             write_script(remote / "hooks" / "pre-receive",
                          "echo 'closed for the audit' >&2\nexit 1\n");
             // The remote's own hooks, whatever hooks directory the user's configuration names.
             EXPECT_TRUE(git_ok(remote, {"config", "core.hooksPath", (remote / "hooks").string()}));
             const fs::path repo = new_repository(root / "repo");
             return std::pair{repo, std::vector<std::string>{"push", remote.string(), "main"}};
         },
         Refusal::PushDeclinedByHook, false, true},
        {"StashWithNothingToSave",
         [](const fs::path& root) {
             // The new repository has a clean tree and no untracked files. Git treats that as an
             // answer: it says so on standard output and exits with success, hence the true that
             // follows the kind.
             return std::pair{new_repository(root / "repo"),
                              std::vector<std::string>{"stash", "push", "--include-untracked"}};
         },
         Refusal::NothingToStash, true},
        {"WorktreeAddOverADirectoryWithFiles",
         [](const fs::path& root) {
             const fs::path repo = new_repository(root / "repo");
             fs::create_directories(root / "taken");
             // The file matters, as git accepts an existing directory that is empty. Branch b does
             // not exist here, so the directory is the only obstacle.
             write_text(root / "taken" / "draft.md", "mine\n");
             return std::pair{repo, std::vector<std::string>{"worktree", "add",
                                                             (root / "taken").string(), "-b", "b"}};
         },
         Refusal::AlreadyExists},
        {"WorktreeAddWithABranchThatExists",
         [](const fs::path& root) {
             const fs::path repo = new_repository(root / "repo");
             // The reverse of the case before: the path is free and the branch name is taken. Both
             // must read as AlreadyExists.
             EXPECT_TRUE(git_ok(repo, {"branch", "b"}));
             return std::pair{repo, std::vector<std::string>{"worktree", "add",
                                                             (root / "free").string(), "-b", "b"}};
         },
         Refusal::AlreadyExists},
        {"StatusWhereNoRepositoryIs",
         [](const fs::path& root) {
             fs::create_directories(root / "plain");
             // Naming the directory with --git-dir stops git from searching the parents, so a
             // repository somewhere above the test's root cannot change the result.
             return std::pair{root, std::vector<std::string>{
                                        "--git-dir=" + (root / "plain").string(), "status"}};
         },
         Refusal::NotARepository},
        {"CommitOverUnmergedPaths",
         [](const fs::path& root) {
             const fs::path repo = new_repository(root / "repo");
             // The branch is made before main's next commit, so both sides change the same line of
             // notes.md from "one" and the merge must conflict. The merge is expected to fail: it
             // leaves the unmerged entry that the commit is then refused over.
             EXPECT_TRUE(git_ok(repo, {"branch", "side"}));
             commit_in(repo, "notes.md", "main's\n", "on main");
             EXPECT_TRUE(git_ok(repo, {"checkout", "-q", "side"}));
             commit_in(repo, "notes.md", "side's\n", "on side");
             EXPECT_FALSE(git_ok(repo, with_test_identity({"merge", "-q", "main"})));
             return std::pair{repo, with_test_identity({"commit", "-m", "over the conflict"})};
         },
         Refusal::UnmergedPaths},
        {"StatusOverACorruptIndex",
         [](const fs::path& root) {
             const fs::path repo = new_repository(root / "repo");
             orv::testing::write_text(repo / ".git" / "index", "garbage where the index was");
             return std::pair{repo, std::vector<std::string>{"status", "--porcelain"}};
         },
         Refusal::IndexCorrupt},
        {"AddOverAnIndexCutShort",
         [](const fs::path& root) {
             const fs::path repo = new_repository(root / "repo");
             const std::string index = orv::testing::read_text(repo / ".git" / "index");
             // Twenty bytes keep the 12-byte header but leave only 8 of what follows, less than
             // the 20-byte SHA-1 checksum that ends even an empty index.
             orv::testing::write_text(repo / ".git" / "index", index.substr(0, 20));
             orv::testing::write_text(repo / "notes.md", "two\n");
             return std::pair{repo, std::vector<std::string>{"add", "notes.md"}};
         },
         Refusal::IndexCorrupt},
    };
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RealCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RealCase& c, std::ostream* out) {
    *out << c.name;
}

class RealRefusalTest : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealRefusalTest, ReadsAsItsKind) {
    const RealCase& c = GetParam();
    if (c.needs_shell_hooks && kOnWindows) {
        GTEST_SKIP() << "the remote's hook is a shell script";
    }
    // Made anew for each case and kept until the test ends, because the run's directory lies under
    // its root.
    TestHome home;
    const auto [dir, args] = c.arrange(home.root());
    // The builders record failures without stopping arrange. Without this check, git would run in
    // a half-built situation and the wrong kind would hide the real cause.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const platform::Finished run = fixture_git(dir, args);
    const std::string words = base::decode_utf8_lossy(c.reads_output ? run.out : run.err);
    // Checked apart from the kind, so that a run that unexpectedly succeeds or fails is reported
    // even if its words happen to classify as expected.
    EXPECT_EQ(run.status.success(), c.reads_output) << words;
    EXPECT_EQ(classify_refusal(words), c.kind) << words;
}

INSTANTIATE_TEST_SUITE_P(Git, RealRefusalTest, ::testing::ValuesIn(real_cases()),
                         [](const ::testing::TestParamInfo<RealCase>& param) {
                             return param.param.name;
                         });

// The trace of a run ended at its limit: a helper asked "get" that never exited is what git waited
// for; one that answered, a transport helper, or lines that are not events are not.
TEST(RefusalTest, ACredentialHelperStillRunningInTheTrace) {
    // In git's trace a child process's sid is its parent's with its own part added, so "A/B" is a
    // process started under "A". Each process numbers its own children, which is why a child is
    // identified by sid and child_id together.
    const std::string remote =
        R"({"event":"child_start","sid":"A","child_id":0,"argv":["git-remote-https","o","u"]})";
    // A helper given as a shell snippet is a single argv string with "get" as its last word, while
    // the next one has "get" as an argument of its own. Both forms must be recognised.
    const std::string shell_get =
        R"({"event":"child_start","sid":"A/B","child_id":0,"argv":["f() { sleep 9; }; f get"]})";
    const std::string words_get =
        R"({"event":"child_start","sid":"A/B","child_id":1,"argv":["git","credential-store","get"]})";
    const std::string exited = R"({"event":"child_exit","sid":"A/B","child_id":1,"code":0})";
    // The same child_id as the helper's but in session "A": it reports the end of another child,
    // so the helper still counts as running.
    const std::string other_exit = R"({"event":"child_exit","sid":"A","child_id":1,"code":0})";
    struct Case {
        std::string trace;
        bool waited;
    };
    // An event line that is cut short or is not JSON is passed over without spoiling the rest, and
    // a last line without a newline is still read. In the final row "forget" ends in "get" but is
    // a different word, so the ssh child is no credential helper.
    const std::vector<Case> cases = {
        {"", false},
        {remote + "\n", false},
        {remote + "\n" + shell_get + "\n", true},
        {remote + "\n" + words_get + "\n", true},
        {remote + "\n" + words_get + "\n" + exited + "\n", false},
        {words_get + "\n" + other_exit + "\n", true},
        {words_get + "\n{\"event\":\"child_exit\",\"sid\":\"A/B\"", true},  // cut off by the kill
        {"not json\n" + words_get, true},
        {R"({"event":"child_start","sid":"A","child_id":0,"argv":["ssh","host","forget"]})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waited_for_credential_helper(c.trace), c.waited) << c.trace;
    }
}

}  // namespace
}  // namespace orv::git
