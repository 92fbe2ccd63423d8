#include "common/git/stamp.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/git_query.hpp"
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

TEST_F(StampRepoTest, DetachedHeadShowsHead) {
    ASSERT_TRUE(testing::git_ok(repo_, {"checkout", "-q", "--detach"}));
    EXPECT_EQ(collect_stamp(repo_).current_branch, "HEAD");
}

TEST_F(StampRepoTest, LongSubjectIsShortened) {
    commit(std::string(80, 's'));
    EXPECT_EQ(collect_stamp(repo_).head_subject, std::string(72, 's') + "\u2026");
}

TEST_F(StampRepoTest, StampCurrentDirUsesTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(repo_);
    const CommitStamp stamp = stamp_current_dir();
    fs::current_path(before);
    EXPECT_EQ(stamp.project, "toolbox");
    EXPECT_EQ(stamp.current_branch, "main");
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
    EXPECT_EQ(quick_git(dir.path(), std::vector<std::string>{"rev-parse", "HEAD"}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StampTest, QueryWithInvalidUtf8OutputGivesNothing) {
    testing::TempDir dir;
    testing::FakeGit git({{"", {"out", "a\377b\n"}}});
    EXPECT_EQ(quick_git(dir.path(), std::vector<std::string>{"x"}), std::nullopt);
}

TEST(StampTest, HostNameFallbacks) {
    testing::TempDir bin;
    testing::FakeProgram hostname(bin.path(), "hostname", {{"", {"out", "  box  \n"}}});
    testing::TempDir empty_bin;
    const struct {
        std::string name;
        std::optional<std::string> computername;
        fs::path path;
        std::string expected;
    } cases[] = {
        {"set and untrimmed", " HOST 1 ", empty_bin.path(), " HOST 1 "},
        {"empty uses the program", "", bin.path(), "box"},
        {"unset uses the program", std::nullopt, bin.path(), "box"},
        {"nothing works", "", empty_bin.path(), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv machine("COMPUTERNAME", c.computername);
        testing::ScopedEnv path("PATH", c.path.string());
        EXPECT_EQ(host_name(), c.expected);
    }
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

}  // namespace
}  // namespace orv::git
