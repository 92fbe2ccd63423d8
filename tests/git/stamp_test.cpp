/*
 * Checks the stamp that ties a commit to a machine and project, from the git queries behind it to
 * the text it is printed as. Most tests build a real repository in a temporary home, gather the
 * facts and compare the whole formatted text, so a line too many fails as surely as a missing one.
 * A fact that could not be learned is an empty optional and loses its line. Environment, working
 * directory and standard error belong to the whole process, so tests change them through scoped
 * objects or put them back by hand. Tests that need the once-per-process warning still unused run
 * in a fresh child process.
 */
#include <orv/git/stamp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <orv/base/utf8.hpp>
#include <orv/git/stamp_cache.hpp>
#include <orv/platform/env.hpp>
#include "support/case_name.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/search_path.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;

using orv::testing::CaseName;
using orv::testing::FakeGit;
using orv::testing::FakeProgram;
using orv::testing::find_program;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kGitBridgeReadsNoWindowsPathsInFilesUnderWine;
using orv::testing::kOnWindows;
using orv::testing::NoGitOnPath;
using orv::testing::repository_with_commit;
using orv::testing::ScopedEnv;
using orv::testing::StderrCapture;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::with_test_identity;
using orv::testing::write_script;
using orv::testing::write_text;

// Compared for equality with all that was captured, so the closing line break is part of it.
const std::string kWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

// A repository in a fresh directory named "toolbox" with one commit on main.
class StampRepoTest : public ::testing::Test {
  protected:
    // GoogleTest skips the test body after a fatal failure here, including one raised inside
    // commit(), so no test runs on a half-made repository. Naming the branch keeps the expected
    // "main" independent of git's configured default.
    void SetUp() override {
        fs::create_directories(repo_);
        ASSERT_TRUE(git_ok(repo_, {"init", "-q", "-b", "main"}));
        commit("short subject");
    }
    // The identity is passed for this one command, so no configured user is needed, and
    // --allow-empty spares the test from creating a file to commit.
    void commit(const std::string& subject) {
        ASSERT_TRUE(git_ok(repo_, {"-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit",
                                   "-q", "--allow-empty", "-m", subject}));
    }
    // Must stay above repo_: members are initialised in the order they are declared, and repo_ is
    // built from home_.root().
    TestHome home_;
    ScopedEnv machine_{"COMPUTERNAME", "HOST1"};
    fs::path repo_ = home_.root() / "toolbox";
};

TEST_F(StampRepoTest, InsideARepositoryAllFiveLines) {
    // The path ends in ".", so its last component is no usable name; "toolbox" can only come from
    // the repository's top folder.
    const CommitStamp stamp = collect_stamp(repo_ / ".");
    const std::string sha = git_out(repo_, {"rev-parse", "HEAD"});
    EXPECT_EQ(format_stamp(stamp), "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: " +
                                       sha + "\nHead-Subject: short subject");
    // The stamp carries the full SHA-1 id of 40 hex digits, not an abbreviated one.
    EXPECT_EQ(sha.size(), 40u);
}

TEST_F(StampRepoTest, ProjectIsTheTopFolderFromASubdirectory) {
    fs::create_directories(repo_ / "deep" / "er");
    EXPECT_EQ(project_name(repo_ / "deep" / "er"), "toolbox");
}

TEST_F(StampRepoTest, StampCurrentDirUsesTheWorkingDirectory) {
    // The working directory is shared by the whole process, so it is put back before the checks
    // and later tests start from where they expect.
    const fs::path before = fs::current_path();
    fs::current_path(repo_);
    const CommitStamp stamp = stamp_current_dir();
    fs::current_path(before);
    EXPECT_EQ(stamp.project, "toolbox");
    EXPECT_EQ(stamp.current_branch, "main");
}

// ---- each fact on its own ----------------------------------------------------------------------

// Where the process works, made by one case of the table below in a fresh directory.
struct FactsCase {
    std::string name;
    // Makes the directory under `root` and answers it; `sha` gets the commit id when there is one.
    std::function<fs::path(const fs::path& root, std::string& sha)> make;
    // The stamp text, with "<sha>" standing for the commit id.
    std::string expected;
    // Text alone cannot tell why a commit is missing: "NoCommitsYet" and "OutsideAnyRepository"
    // both expect just the machine and project lines, and only this value separates them.
    MissingCommit missing_commit = MissingCommit::None;
    // Cases are filled in by position, so one that sets this has to spell out missing_commit
    // first, even when that is None.
    bool needs_newlines_in_names = false;
};

// Replaces the first marker only, 5 being the length of "<sha>". In "Head-SHA: <sha>" the marker
// is found at 10 and characters 10 to 14 give way to the id. Text without a marker, as in the
// cases with no commit, comes back unchanged.
std::string replace_sha(std::string text, const std::string& sha) {
    const std::size_t at = text.find("<sha>");
    return at == std::string::npos ? text : text.replace(at, 5, sha);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FactsCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FactsCase& c, std::ostream* out) {
    *out << c.name;
}

// Building the list touches no disk: each make runs only inside its own test, in that test's home.
std::vector<FactsCase> facts_cases() {
    // Captured by value in the lambdas below, because they run after this function has returned.
    const std::string seventy_two(72, 's');
    return {
        {"OrdinaryRepository",
         [](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", "short subject", sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"LastSubjectNotUtf8",
         [](const fs::path& root, std::string& sha) {
             // The byte E9 followed by a space is not valid UTF-8, so the subject has no text to
             // print and loses its line, while the branch and id are kept.
             return repository_with_commit(root / "toolbox", "caf\xE9 latin-1", sha,
                                           "x-no-such-encoding");
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>"},
        {"InsideABareRepository",
         [](const fs::path& root, std::string& sha) {
             repository_with_commit(root / "toolbox", "short subject", sha);
             // The clone keeps the commit's id, so the sha filled in by the line before holds for
             // it too. EXPECT is used in these lambdas because the ASSERT macros return without a
             // value and do not compile in a function that answers a path.
             EXPECT_TRUE(git_ok(root, {"clone", "-q", "--bare", "toolbox", "bare.git"}));
             return root / "bare.git";
         },
         "Machine: HOST1\nProject: bare.git\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"InsideTheGitDirectory",
         [](const fs::path& root, std::string& sha) {
             // There is no work tree inside .git, so the project is the name of the directory
             // itself, just as for the bare repository.
             return repository_with_commit(root / "toolbox", "short subject", sha) / ".git";
         },
         "Machine: HOST1\nProject: .git\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"PathHoldingANewline",
         [](const fs::path& root, std::string& sha) {
             // Both folders hold a line break, to catch an answer of git's being cut at the first
             // one: that would leave a path ending in "two" and so the wrong project. The right
             // name is "tool\nbox", of which the stamp prints the first line, "tool".
             return repository_with_commit(root / "two\nlines" / "tool\nbox", "short subject", sha);
         },
         "Machine: HOST1\nProject: tool\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject",
         MissingCommit::None, true},
        {"DetachedHead",
         [](const fs::path& root, std::string& sha) {
             const fs::path repo = repository_with_commit(root / "toolbox", "short subject", sha);
             // With no branch checked out, git's short name for HEAD is "HEAD" itself, and that is
             // what the branch line shows.
             EXPECT_TRUE(git_ok(repo, {"checkout", "-q", "--detach"}));
             return repo;
         },
         "Machine: HOST1\nProject: toolbox\nBranch: HEAD\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"NoCommitsYet",
         [](const fs::path& root, std::string&) {
             fs::create_directories(root / "fresh");
             // The branch has a name but no commit yet, so its line is missing along with the id
             // and subject. The reason is GitFailed, not NoRepository, since a repository is
             // there.
             EXPECT_TRUE(git_ok(root / "fresh", {"init", "-q", "-b", "main"}));
             return root / "fresh";
         },
         "Machine: HOST1\nProject: fresh", MissingCommit::GitFailed},
        {"SubjectOf72Characters",
         [=](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", seventy_two, sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\nHead-Subject: " +
             seventy_two},
        {"SubjectOf73Characters",
         [=](const fs::path& root, std::string& sha) {
             // One character over the limit: the 72 are kept and the closing "t" gives way to an
             // ellipsis, so the printed subject is 73 characters long.
             return repository_with_commit(root / "toolbox", seventy_two + "t", sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\nHead-Subject: " +
             seventy_two + "\u2026"},
        {"OutsideAnyRepository",
         [](const fs::path& root, std::string&) {
             fs::create_directories(root / "plainfolder");
             return root / "plainfolder";
         },
         "Machine: HOST1\nProject: plainfolder", MissingCommit::NoRepository},
    };
}

// One fact that cannot be learned leaves only its own line out, whatever the others need.
class StampFactTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(StampFactTest, IsLearnedOnItsOwn) {
    const FactsCase& c = GetParam();
    // Has to come before make, which would fail to create such a directory on Windows.
    if (c.needs_newlines_in_names && kOnWindows) {
        GTEST_SKIP() << "a Windows file name cannot hold a line break";
    }
    ScopedEnv machine("COMPUTERNAME", "HOST1");
    TestHome home;
    std::string sha;
    // Fills sha as well, so it must run before the expected text is completed from it.
    const fs::path dir = c.make(home.root(), sha);
    const StampFacts facts = learn_stamp_facts(dir);
    EXPECT_EQ(format_stamp(facts.stamp), replace_sha(c.expected, sha));
    EXPECT_EQ(facts.missing_commit, c.missing_commit);
}

INSTANTIATE_TEST_SUITE_P(Stamp, StampFactTest, ::testing::ValuesIn(facts_cases()), CaseName());

// The queries describe the user's project in the user's environment, but what the user's git
// configuration adds to their output (a signature check shown by log, colour) stays out of it.
TEST(StampFactsTest, UsersLogAndColourSettingsLeaveTheFactsAlone) {
    if (under_wine()) {
        GTEST_SKIP() << kGitBridgeReadsNoWindowsPathsInFilesUnderWine;
    }
    TestHome home;
    ScopedEnv machine("COMPUTERNAME", "HOST1");
    // A stand-in gpg that signs anything and reports every signature good, as gpg does: the
    // status lines git asks for, and a line for the person on its standard error, which git's
    // log prints in its own output.
    const fs::path gpg = home.root() / "fake-gpg";
    // Git signs with its status lines on standard error and verifies with them on standard output,
    // which is why the two branches write to different streams. It rejects a signature that comes
    // without a SIG_CREATED line. Input is drained first so that git can finish writing, and
    // "printf --" keeps the leading dashes from being read as options.
    write_script(gpg,
                 "cat >/dev/null\n"  // what git hands over to be signed or checked
                 "case \"$*\" in\n"
                 "*--verify*) echo '[GNUPG:] GOODSIG 0 Tester'\n"
                 "  echo 'gpg: Good signature from \"Tester\"' >&2 ;;\n"
                 "*) printf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 1 8 00 0 0\\n' >&2\n"
                 "  printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP "
                 "SIGNATURE-----\\n' ;;\n"
                 "esac\n");
    // Forward slashes are needed in the program path, because a backslash starts an escape in a
    // git configuration file. "always" makes git colour its output even when it goes to a pipe,
    // where it otherwise would not.
    write_text(home.root() / "gitconfig",
               "[log]\n\tshowSignature = true\n[color]\n\tui = always\n[gpg]\n\tprogram = " +
                   gpg.generic_string() + "\n[user]\n\tsigningKey = Tester\n");
    const fs::path repo = home.root() / "toolbox";
    fs::create_directories(repo);
    ASSERT_TRUE(git_ok(repo, {"init", "-q", "-b", "main"}));
    const platform::Finished signed_commit = scenario::git_in(
        repo, with_test_identity({"commit", "-q", "-S", "--allow-empty", "-m", "signed subject"}));
    ASSERT_TRUE(signed_commit.status.success()) << signed_commit.err;
    const std::string sha = git_out(repo, {"rev-parse", "HEAD"});
    ASSERT_EQ(sha.size(), 40u);

    const StampFacts facts = learn_stamp_facts(repo);

    EXPECT_EQ(format_stamp(facts.stamp),
              "Machine: HOST1\nProject: toolbox\nBranch: main\n"
              "Head-SHA: " +
                  sha + "\nHead-Subject: signed subject");
}

// git's answer that a directory is in no repository is read in git's own words, whatever
// language the user's environment asks for.
TEST(StampFactsTest, NoRepositoryIsToldApartFromAFailure) {
    TestHome home;
    const fs::path plain = home.root() / "plainfolder";
    fs::create_directories(plain);
    {
        // GNU gettext heeds LANGUAGE only when the locale is not plain "C", so LC_ALL is set along
        // with it. The block ends both before the second half of the test.
        ScopedEnv language("LANGUAGE", "de");
        ScopedEnv locale("LC_ALL", "C.UTF-8");
        EXPECT_EQ(learn_stamp_facts(plain).missing_commit, MissingCommit::NoRepository);
    }
    // Same directory, but now git cannot be started: nobody has answered that there is no
    // repository, so the reason must be a failure.
    NoGitOnPath no_git;
    EXPECT_EQ(learn_stamp_facts(plain).missing_commit, MissingCommit::GitFailed);
}

// ---- the warning ------------------------------------------------------------------------------

const auto kWarningOnce =
    ::testing::Eq("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");

// The three facts that come from the commit are empty in every result; only the reason differs.
StampFacts facts_missing_the_commit(MissingCommit why) {
    return {CommitStamp{"HOST1", "proj", std::nullopt, std::nullopt, std::nullopt}, why};
}

// Each of these starts a process of its own (the death-test child is started anew, not forked),
// where the once-per-process warning has not been written yet.
TEST(StampWarningTest, MissingCommitIdWarnsOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The matcher covers the child's whole standard error, so this proves three things at once:
    // the complete stamp writes nothing, the first missing commit writes the warning, and the
    // second adds no other, though its reason differs.
    EXPECT_EXIT(
        {
            (void)take_stamp({CommitStamp{"HOST1", "proj", "main", "abc", "s"}});
            (void)take_stamp(facts_missing_the_commit(MissingCommit::NoRepository));
            (void)take_stamp(facts_missing_the_commit(MissingCommit::GitFailed));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), kWarningOnce);
}

// Switched off, no repository is no reason to warn, and does not use up the warning: a failure
// still gets it.
TEST(StampWarningTest, OutsideARepositoryCanBeLeftUnwarned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The switch is thrown in the child only, so it cannot leak into other tests. The marker line
    // fixes the order: a warning written for the missing repository would stand before it and
    // break the match.
    EXPECT_EXIT(
        {
            warn_outside_repository(false);
            (void)take_stamp(facts_missing_the_commit(MissingCommit::NoRepository));
            std::fputs("[no warning yet]\n", stderr);
            (void)take_stamp(facts_missing_the_commit(MissingCommit::GitFailed));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Eq("[no warning yet]\nWARNING: git unavailable / timed out (>500ms); "
                      "stamping machine+project only\n"));
}

TEST(StampTest, OutsideAnyRepositoryTwoLinesAndOneWarning) {
    TestHome home;
    ScopedEnv machine("COMPUTERNAME", "HOST1");
    const fs::path plain = home.root() / "plainfolder";
    fs::create_directories(plain);

    StderrCapture stderr_1;
    const std::string first = format_stamp(collect_stamp(plain));
    const std::string first_err = stderr_1.text();
    StderrCapture stderr_2;
    // Called only for what it writes; whichever call used up the warning, this one comes after it.
    collect_stamp(plain);
    const std::string second_err = stderr_2.text();

    EXPECT_EQ(first, "Machine: HOST1\nProject: plainfolder");
    // Another test in this process may have warned already; never twice.
    EXPECT_TRUE(first_err == kWarning || first_err.empty()) << first_err;
    EXPECT_EQ(second_err, "");
}

TEST(StampTest, QueryThatHangsGivesNothingSoonAfterItsLimit) {
    TempDir dir;
    FakeGit git({{"", {"sleep", "10000"}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(project_query(dir.path(), std::vector<std::string>{"rev-parse", "HEAD"}),
              std::nullopt);
    // Far looser than the 500ms the warning names, so a slow machine still passes while a query
    // that waits for the sleeping program fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StampTest, QueryWithInvalidUtf8OutputGivesNothing) {
    TempDir dir;
    // Byte 377 (octal) never occurs in UTF-8. The octal form ends after three digits, whereas a
    // hexadecimal escape would take the "b" as one more digit.
    FakeGit git({{"", {"out", "a\377b\n"}}});
    EXPECT_EQ(project_query(dir.path(), std::vector<std::string>{"x"}), std::nullopt);
}

// COMPUTERNAME first; then the system's own name (Linux) or the `hostname` program (Windows,
// which has no call for it); then "unknown".
TEST(StampTest, HostNameFallbacks) {
    TempDir bin;
    FakeProgram hostname(bin.path(), "hostname", {{"", {"out", "  box  \n"}}});
    TempDir empty_bin;
    const std::optional<std::string> system_name = platform::system_host_name();
    // The program prints "  box  \n" and its name is trimmed to "box", unlike COMPUTERNAME, which
    // the first case expects back with its spaces.
    const std::string without_computername = system_name ? *system_name : "box";
    const struct {
        std::string name;
        std::optional<std::string> computername;
        fs::path path;
        std::string expected;
    } cases[] = {
        {"set and untrimmed", " HOST 1 ", empty_bin.path(), " HOST 1 "},
        {"empty", "", bin.path(), without_computername},
        {"unset", std::nullopt, bin.path(), without_computername},
        {"nothing works", "", empty_bin.path(), system_name ? *system_name : "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv machine("COMPUTERNAME", c.computername);
        // Replaces the whole search path with one directory, so the case decides whether a
        // hostname program is there to be found.
        ScopedEnv path("PATH", c.path.string());
        EXPECT_EQ(host_name(), c.expected);
    }
}

// On Linux the machine's name is the one the `hostname` program prints, learned without starting
// it (or any other program).
TEST(StampTest, HostNameIsWhatHostnamePrintsWithoutRunningIt) {
    if (kOnWindows) {
        GTEST_SKIP() << "Windows names the machine through COMPUTERNAME or the hostname program";
    }
    const auto real = find_program("hostname");
    if (!real) {
        GTEST_SKIP() << "no hostname program to compare with";
    }
    platform::LaunchSpec launch;
    launch.program = real->string();
    const auto printed = platform::run_to_end(launch);
    ASSERT_TRUE(printed && printed->status.success());
    TempDir bin;
    const fs::path ran = bin.path() / "ran";
    FakeProgram stand_in(bin.path(), "hostname", {{"", {"write", ran.string(), "x"}}});
    ScopedEnv path("PATH", bin.path().string());
    ScopedEnv machine("COMPUTERNAME", std::nullopt);

    EXPECT_EQ(host_name(), base::trim(printed->out));
    EXPECT_FALSE(fs::exists(ran));
}

TEST(StampTest, ProjectNameFallsBackToTheDirectoryName) {
    TempDir dir;
    fs::create_directories(dir.path() / "named");
    EXPECT_EQ(project_name(dir.path() / "named"), "named");
    // With a trailing separator the last component of a std::filesystem path is empty, so taking
    // it unexamined would lose the name.
    EXPECT_EQ(project_name(dir.path() / "named" / ""), "named");
    const fs::path before = fs::current_path();
    // Moves out of whatever repository the tests were started in, whose top folder would otherwise
    // answer for "." and hide the "unknown" fallback.
    fs::current_path(dir.path());
    EXPECT_EQ(project_name("."), "unknown");
    fs::current_path(before);
}

TEST(StampTest, ShortenSubject) {
    const std::string e_acute = "\xC3\xA9";
    std::string seventy_two_accented;
    // Each accented letter is two bytes, so this is 72 characters in 144 bytes. It must come back
    // whole, which shows that the limit counts characters and that no cut falls inside one.
    for (int i = 0; i < 72; ++i) {
        seventy_two_accented += e_acute;
    }
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {std::string(72, 'a'), std::string(72, 'a')},
        {std::string(73, 'a'), std::string(72, 'a') + "\u2026"},
        {seventy_two_accented, seventy_two_accented},
        {seventy_two_accented + "x", seventy_two_accented + "\u2026"},
        {"  padded  \nsecond line", "padded"},
        {"crlf\r\nsecond", "crlf"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_subject(c.input), c.expected) << c.input;
    }
}

// Only the end of the line is trimmed: "  lead" keeps its spaces, where shorten_subject drops them
// on both sides. A leading line break gives an empty line; the search does not move on to "after".
TEST(StampTest, FirstLine) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"trailing  \n", "trailing"}, {"", ""},
        {"\nafter", ""},     {"  lead", "  lead"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_line(c.input), c.expected) << c.input;
    }
}

TEST(StampTest, FormatUsesOnlyTheFirstLineOfEachValue) {
    // A second line let through would read as a stamp line of its own. The two empty values show
    // that a gap in the middle closes up: the id follows directly on the project.
    CommitStamp stamp{"HOST\nSECOND", "proj", std::nullopt, "abc", std::nullopt};
    EXPECT_EQ(format_stamp(stamp), "Machine: HOST\nProject: proj\nHead-SHA: abc");
}

}  // namespace
}  // namespace orv::git
