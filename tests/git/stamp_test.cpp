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
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_env.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;

const std::string kWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

// A repository in a fresh directory named "toolbox" with one commit on main.
class StampRepoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(repo_);
        ASSERT_TRUE(testing::git_ok(repo_, {"init", "-q", "-b", "main"}));
        commit("short subject");
    }
    void commit(const std::string& subject) {
        ASSERT_TRUE(testing::git_ok(repo_, {"-c", "user.name=t", "-c", "user.email=t@t.invalid",
                                            "commit", "-q", "--allow-empty", "-m", subject}));
    }
    testing::TestHome home_;
    testing::ScopedEnv machine_{"COMPUTERNAME", "HOST1"};
    fs::path repo_ = home_.root() / "toolbox";
};

TEST_F(StampRepoTest, InsideARepositoryAllFiveLines) {
    const CommitStamp stamp = collect_stamp(repo_ / ".");
    const std::string sha = testing::git_out(repo_, {"rev-parse", "HEAD"});
    EXPECT_EQ(format_stamp(stamp), "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: " +
                                       sha + "\nHead-Subject: short subject");
    EXPECT_EQ(sha.size(), 40u);
}

TEST_F(StampRepoTest, ProjectIsTheTopFolderFromASubdirectory) {
    fs::create_directories(repo_ / "deep" / "er");
    EXPECT_EQ(project_name(repo_ / "deep" / "er"), "toolbox");
}

TEST_F(StampRepoTest, StampCurrentDirUsesTheWorkingDirectory) {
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
    MissingCommit missing_commit = MissingCommit::None;
    bool needs_newlines_in_names = false;
};

fs::path repository_with_commit(const fs::path& dir, const std::string& subject, std::string& sha,
                                const std::string& encoding = "UTF-8") {
    fs::create_directories(dir);
    EXPECT_TRUE(testing::git_ok(dir, {"init", "-q", "-b", "main"}));
    // The message from a file: its bytes reach git as they are, text or not. git makes a message
    // that claims to be UTF-8 so; under an encoding it cannot convert from, log prints the bytes
    // as they are stored.
    const fs::path message = dir.parent_path() / "message.txt";
    testing::write_text(message, subject + "\n");
    EXPECT_TRUE(testing::git_ok(
        dir, testing::with_test_identity({"-c", "i18n.commitEncoding=" + encoding, "commit", "-q",
                                          "--allow-empty", "--cleanup=verbatim", "-F",
                                          platform::path_to_utf8_lossy(message)})));
    sha = testing::git_out(dir, {"rev-parse", "HEAD"});
    return dir;
}

std::string replace_sha(std::string text, const std::string& sha) {
    const std::size_t at = text.find("<sha>");
    return at == std::string::npos ? text : text.replace(at, 5, sha);
}

// One fact that cannot be learned leaves only its own line out, whatever the others need.
TEST(StampFactsTest, EachFactIsLearnedOnItsOwn) {
    testing::ScopedEnv machine("COMPUTERNAME", "HOST1");
    const std::string seventy_two(72, 's');
    const std::vector<FactsCase> cases = {
        {"ordinary repository",
         [](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", "short subject", sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"last subject not UTF-8",
         [](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", "caf\xE9 latin-1", sha,
                                           "x-no-such-encoding");
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>"},
        {"inside a bare repository",
         [](const fs::path& root, std::string& sha) {
             repository_with_commit(root / "toolbox", "short subject", sha);
             EXPECT_TRUE(testing::git_ok(root, {"clone", "-q", "--bare", "toolbox", "bare.git"}));
             return root / "bare.git";
         },
         "Machine: HOST1\nProject: bare.git\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"inside the .git directory",
         [](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", "short subject", sha) / ".git";
         },
         "Machine: HOST1\nProject: .git\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"repository path holding a newline",
         [](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "two\nlines" / "tool\nbox", "short subject", sha);
         },
         "Machine: HOST1\nProject: tool\nBranch: main\nHead-SHA: <sha>\n"
         "Head-Subject: short subject",
         MissingCommit::None, true},
        {"detached HEAD",
         [](const fs::path& root, std::string& sha) {
             const fs::path repo = repository_with_commit(root / "toolbox", "short subject", sha);
             EXPECT_TRUE(testing::git_ok(repo, {"checkout", "-q", "--detach"}));
             return repo;
         },
         "Machine: HOST1\nProject: toolbox\nBranch: HEAD\nHead-SHA: <sha>\n"
         "Head-Subject: short subject"},
        {"no commits yet",
         [](const fs::path& root, std::string&) {
             fs::create_directories(root / "fresh");
             EXPECT_TRUE(testing::git_ok(root / "fresh", {"init", "-q", "-b", "main"}));
             return root / "fresh";
         },
         "Machine: HOST1\nProject: fresh", MissingCommit::GitFailed},
        {"subject of 72 characters",
         [&](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", seventy_two, sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\nHead-Subject: " +
             seventy_two},
        {"subject of 73 characters",
         [&](const fs::path& root, std::string& sha) {
             return repository_with_commit(root / "toolbox", seventy_two + "t", sha);
         },
         "Machine: HOST1\nProject: toolbox\nBranch: main\nHead-SHA: <sha>\nHead-Subject: " +
             seventy_two + "\u2026"},
        {"outside any repository",
         [](const fs::path& root, std::string&) {
             fs::create_directories(root / "plainfolder");
             return root / "plainfolder";
         },
         "Machine: HOST1\nProject: plainfolder", MissingCommit::NoRepository},
    };
    for (const FactsCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_newlines_in_names && testing::kOnWindows) {
            continue;  // a Windows file name cannot hold a line break
        }
        testing::TestHome home;
        std::string sha;
        const fs::path dir = c.make(home.root(), sha);
        const StampFacts facts = learn_stamp_facts(dir);
        EXPECT_EQ(format_stamp(facts.stamp), replace_sha(c.expected, sha));
        EXPECT_EQ(facts.missing_commit, c.missing_commit);
    }
}

// The queries describe the user's project in the user's environment, but what the user's git
// configuration adds to their output (a signature check shown by log, colour) stays out of it.
TEST(StampFactsTest, UsersLogAndColourSettingsLeaveTheFactsAlone) {
    if (testing::under_wine()) {
        GTEST_SKIP() << testing::kGitBridgeReadsNoWindowsPathsInFilesUnderWine;
    }
    testing::TestHome home;
    testing::ScopedEnv machine("COMPUTERNAME", "HOST1");
    // A stand-in gpg that signs anything and reports every signature good, as gpg does: the
    // status lines git asks for, and a line for the person on its standard error, which git's
    // log prints in its own output.
    const fs::path gpg = home.root() / "fake-gpg";
    testing::write_script(
        gpg,
        "cat >/dev/null\n"  // what git hands over to be signed or checked
        "case \"$*\" in\n"
        "*--verify*) echo '[GNUPG:] GOODSIG 0 Tester'\n"
        "  echo 'gpg: Good signature from \"Tester\"' >&2 ;;\n"
        "*) printf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 1 8 00 0 0\\n' >&2\n"
        "  printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP "
        "SIGNATURE-----\\n' ;;\n"
        "esac\n");
    testing::write_text(
        home.root() / "gitconfig",
        "[log]\n\tshowSignature = true\n[color]\n\tui = always\n[gpg]\n\tprogram = " +
            gpg.generic_string() + "\n[user]\n\tsigningKey = Tester\n");
    const fs::path repo = home.root() / "toolbox";
    fs::create_directories(repo);
    ASSERT_TRUE(testing::git_ok(repo, {"init", "-q", "-b", "main"}));
    const platform::Finished signed_commit =
        scenario::git_in(repo, testing::with_test_identity({"commit", "-q", "-S", "--allow-empty",
                                                            "-m", "signed subject"}));
    ASSERT_TRUE(signed_commit.status.success()) << signed_commit.err;
    const std::string sha = testing::git_out(repo, {"rev-parse", "HEAD"});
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
    testing::TestHome home;
    const fs::path plain = home.root() / "plainfolder";
    fs::create_directories(plain);
    {
        testing::ScopedEnv language("LANGUAGE", "de");
        testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
        EXPECT_EQ(learn_stamp_facts(plain).missing_commit, MissingCommit::NoRepository);
    }
    testing::NoGitOnPath no_git;
    EXPECT_EQ(learn_stamp_facts(plain).missing_commit, MissingCommit::GitFailed);
}

// ---- the warning ------------------------------------------------------------------------------

const auto kWarningOnce =
    ::testing::Eq("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");

StampFacts facts_missing_the_commit(MissingCommit why) {
    return {CommitStamp{"HOST1", "proj", std::nullopt, std::nullopt, std::nullopt}, why};
}

// Each of these starts a process of its own (the death-test child is started anew, not forked),
// where the once-per-process warning has not been written yet.
TEST(StampWarningTest, MissingCommitIdWarnsOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    testing::TestHome home;
    testing::ScopedEnv machine("COMPUTERNAME", "HOST1");
    const fs::path plain = home.root() / "plainfolder";
    fs::create_directories(plain);

    orv::testing::StderrCapture stderr_1;
    const std::string first = format_stamp(collect_stamp(plain));
    const std::string first_err = stderr_1.text();
    orv::testing::StderrCapture stderr_2;
    collect_stamp(plain);
    const std::string second_err = stderr_2.text();

    EXPECT_EQ(first, "Machine: HOST1\nProject: plainfolder");
    // Another test in this process may have warned already; never twice.
    EXPECT_TRUE(first_err == kWarning || first_err.empty()) << first_err;
    EXPECT_EQ(second_err, "");
}

TEST(StampTest, QueryThatHangsGivesNothingSoonAfterItsLimit) {
    testing::TempDir dir;
    testing::FakeGit git({{"", {"sleep", "10000"}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(project_query(dir.path(), std::vector<std::string>{"rev-parse", "HEAD"}),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StampTest, QueryWithInvalidUtf8OutputGivesNothing) {
    testing::TempDir dir;
    testing::FakeGit git({{"", {"out", "a\377b\n"}}});
    EXPECT_EQ(project_query(dir.path(), std::vector<std::string>{"x"}), std::nullopt);
}

// COMPUTERNAME first; then the system's own name (Linux) or the `hostname` program (Windows,
// which has no call for it); then "unknown".
TEST(StampTest, HostNameFallbacks) {
    testing::TempDir bin;
    testing::FakeProgram hostname(bin.path(), "hostname", {{"", {"out", "  box  \n"}}});
    testing::TempDir empty_bin;
    const std::optional<std::string> system_name = platform::system_host_name();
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
        testing::ScopedEnv machine("COMPUTERNAME", c.computername);
        testing::ScopedEnv path("PATH", c.path.string());
        EXPECT_EQ(host_name(), c.expected);
    }
}

// On Linux the machine's name is the one the `hostname` program prints, learned without starting
// it (or any other program).
TEST(StampTest, HostNameIsWhatTheHostnameProgramPrintsWithoutRunningIt) {
    if (testing::kOnWindows) {
        GTEST_SKIP() << "Windows names the machine through COMPUTERNAME or the hostname program";
    }
    const auto real = testing::find_program("hostname");
    if (!real) {
        GTEST_SKIP() << "no hostname program to compare with";
    }
    platform::LaunchSpec launch;
    launch.program = real->string();
    const auto printed = platform::run_to_end(launch);
    ASSERT_TRUE(printed && printed->status.success());
    testing::TempDir bin;
    const fs::path ran = bin.path() / "ran";
    testing::FakeProgram stand_in(bin.path(), "hostname", {{"", {"write", ran.string(), "x"}}});
    testing::ScopedEnv path("PATH", bin.path().string());
    testing::ScopedEnv machine("COMPUTERNAME", std::nullopt);

    EXPECT_EQ(host_name(), base::trim(printed->out));
    EXPECT_FALSE(fs::exists(ran));
}

TEST(StampTest, ProjectNameFallsBackToTheDirectoryName) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "named");
    EXPECT_EQ(project_name(dir.path() / "named"), "named");
    EXPECT_EQ(project_name(dir.path() / "named" / ""), "named");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(project_name("."), "unknown");
    fs::current_path(before);
}

TEST(StampTest, ShortenSubject) {
    const std::string e_acute = "\xC3\xA9";
    std::string seventy_two_accented;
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
    CommitStamp stamp{"HOST\nSECOND", "proj", std::nullopt, "abc", std::nullopt};
    EXPECT_EQ(format_stamp(stamp), "Machine: HOST\nProject: proj\nHead-SHA: abc");
}

// ---- the facts kept between commits -------------------------------------------------------------

// A repository with one commit on main, whose files are then set back in time, as those of a
// project nobody committed to in the last seconds (files changed more recently are never trusted
// to show the next change; see stamp_cache.hpp).
class StampCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(repo_);
        ASSERT_TRUE(testing::git_ok(repo_, {"init", "-q", "-b", "main"}));
        commit("first");
        age();
    }
    void commit(const std::string& subject) {
        ASSERT_TRUE(testing::git_ok(
            repo_, testing::with_test_identity({"commit", "-q", "--allow-empty", "-m", subject})));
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
        testing::LoggingGit git;
        StampFacts facts = stamp_facts(dir);
        return {std::move(facts), git.runs().size()};
    }

    testing::TestHome home_;
    testing::ScopedEnv machine_{"COMPUTERNAME", "HOST1"};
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
    testing::ScopedEnv renamed("COMPUTERNAME", "HOST2");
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
    const std::string second = testing::git_out(repo_, {"rev-parse", "HEAD"});
    ASSERT_TRUE(testing::git_ok(repo_, {"reset", "-q", "--soft", "HEAD~1"}));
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

    testing::ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
    const StampFacts facts = stamp_facts(repo_);

    EXPECT_EQ(facts.stamp.head_sha, other_sha);
    EXPECT_EQ(facts.stamp.head_subject, "other subject");
}

// A fact that could not be learned is asked for again on every use.
TEST_F(StampCacheTest, FactsWithOneMissingAreNeverKept) {
    ASSERT_TRUE(testing::git_ok(repo_, {"checkout", "-q", "--orphan", "unborn"}));
    age();

    const auto [first, first_runs] = facts_and_runs(repo_);
    const auto [again, again_runs] = facts_and_runs(repo_);

    EXPECT_EQ(first.stamp.head_sha, std::nullopt);
    EXPECT_GT(first_runs, 0u);
    EXPECT_GT(again_runs, 0u);
}

}  // namespace
}  // namespace orv::git
