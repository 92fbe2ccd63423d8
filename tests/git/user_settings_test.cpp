// What of the user's git configuration the library's runs on its repository see: the allowlist,
// the reading of git's listing, and the environment a run gets.

#include <orv/git/user_settings.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <orv/git/runner.hpp>
#include <orv/platform/fs.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::write_text;

TEST(AllowedUserSettingTest, OnlyTheTransportsKeysPass) {
    const struct {
        const char* key;
        bool allowed;
    } cases[] = {
        {"credential.helper", true},
        {"credential.https://host.example.helper", true},
        {"credential.usehttppath", true},
        {"url.git@host:.insteadof", true},
        {"url.ssh://host/.pushinsteadof", true},
        {"http.proxy", true},
        {"http.https://Host.example/.sslcainfo", true},
        {"core.sshcommand", true},
        {"ssh.variant", true},
        {"core.gitproxy", true},
        {"safe.directory", true},
        // Everything else stays away: what a commit holds, what runs inside one, where a push
        // goes.
        {"url.base", false},
        {"url.x.y.z", false},
        {"core.autocrlf", false},
        {"core.commentchar", false},
        {"commit.cleanup", false},
        {"core.hookspath", false},
        {"remote.origin.pushurl", false},
        {"include.path", false},
        {"includeif.gitdir:~/.path", false},
        {"user.name", false},
        {"safe.x.directory", false},
        {"core.ssh.sshcommand", false},
        {"credential", false},
        {".helper", false},
        {"http.", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_allowed_user_setting(c.key), c.allowed) << c.key;
    }
    for (const AllowedSetting& setting : allowed_user_settings()) {
        EXPECT_FALSE(setting.reason.empty()) << setting.section;
    }
}

// git's listing with --null --show-scope --show-origin: scope, origin and "key\nvalue" (a key
// alone for a value-less key), each ended by NUL.
std::string listing(std::initializer_list<std::array<std::string, 3>> entries) {
    std::string text;
    for (const auto& [scope, origin, entry] : entries) {
        text += scope + '\0' + origin + '\0' + entry + '\0';
    }
    return text;
}

TEST(ListedUserSettingsTest, SystemAndGlobalAllowedSettingsInGitsOrder) {
    const ListedUserSettings read = read_listed_settings(listing({
        {"system", "file:/etc/gitconfig", "http.sslbackend\nschannel"},
        {"system", "file:/etc/gitconfig", "core.autocrlf\ntrue"},
        {"global", "file:/home/u/.gitconfig", "credential.helper\n"},
        {"global", "file:/home/u/.gitconfig", "credential.helper\nstore"},
        {"global", "file:/home/u/.gitconfig", "include.path\n/home/u/more"},
        {"global", "file:/home/u/more", "url./srv/mirror/.insteadof\nmirror:"},
        {"global", "file:/home/u/more", "http.sslverify"},
        {"global", "file:/home/u/more", "safe.directory\n/srv/shared.git"},
        // The library's own repository, and a caller's "-c": git reads these itself, or never.
        {"local", "file:config", "core.sshcommand\nssh -i local"},
        {"command", "command line:", "http.proxy\nhttp://caller"},
    }));
    EXPECT_EQ(read.allowed, (std::vector<UserSetting>{
                                {"http.sslbackend", "schannel"},
                                {"credential.helper", ""},
                                {"credential.helper", "store"},
                                {"url./srv/mirror/.insteadof", "mirror:"},
                                {"http.sslverify", "true"},
                                {"safe.directory", "/srv/shared.git"},
                            }));
    EXPECT_EQ(read.files,
              (std::vector<fs::path>{"/etc/gitconfig", "/home/u/.gitconfig", "/home/u/more"}));
    EXPECT_TRUE(read_listed_settings("").allowed.empty());
    // A listing cut short keeps what it holds whole.
    EXPECT_EQ(read_listed_settings(
                  std::string("global\0file:/g\0http.proxy\nx\0global\0file:/g", std::size_t{38}))
                  .allowed,
              (std::vector<UserSetting>{{"http.proxy", "x"}}));
}

TEST(ListedUserSettingsTest, SafeDirectoriesAreWrittenAsGitReadsThemBack) {
    // A plain path of the system's own form (under Wine the git bridge would turn a POSIX one
    // into its drive's).
    const std::string plain = orv::testing::kOnWindows ? "C:/srv/plain.git" : "/srv/plain.git";
    const std::vector<UserSetting> settings = {
        {"safe.directory", plain},
        {"http.proxy", "http://proxy"},
        {"safe.directory", "D:/My \"Notes\"\\seed"},
        {"safe.directory", "*"},
    };
    const std::string text = safe_directory_file_text(settings);
    EXPECT_EQ(safe_directory_file_text({}), "");
    orv::testing::TempDir dir;
    write_text(dir.path() / "config", text);
    const platform::Finished read = orv::testing::fixture_git(
        dir.path(), {"config", "--file", "config", "--get-all", "safe.directory"});
    ASSERT_TRUE(read.status.success()) << read.err << text;
    EXPECT_EQ(read.out, plain + "\nD:/My \"Notes\"\\seed\n*\n");
}

// The environment of a run on the library's repository: a local run reads no file of the
// user's; a remote run gets the allowed settings, read once while the files stay as they are.
class OwnConfigurationEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scenario::init_bare_remote(repo_);
        write_user_config(
            "[http]\n\tproxy = http://proxy.example:3128\n[commit]\n\tcleanup = "
            "strip\n");
    }
    void write_user_config(const std::string& text) {
        write_text(home_.root() / "gitconfig", text);
        // Older than any clock tick: what is read from it may be kept.
        fs::last_write_time(home_.root() / "gitconfig", fs::file_time_type::clock::now() - 10s);
    }
    EnvPairs repository() const { return {{"GIT_DIR", repo_.string()}}; }
    static std::optional<std::string> value_of(const EnvPairs& pairs, std::string_view name) {
        for (const auto& [key, value] : pairs) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }

    TestHome home_;
    fs::path repo_ = home_.root() / "repo.git";
};

TEST_F(OwnConfigurationEnvTest, LocalRunsReadNoFileOfTheUsers) {
    const auto local = own_configuration_env(false, repository(), 10s);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, (EnvPairs{{"GIT_CONFIG_NOSYSTEM", "1"},
                                {"GIT_CONFIG_GLOBAL", platform::null_device_path()}}));
}

TEST_F(OwnConfigurationEnvTest, RemoteRunsGetTheAllowedSettingsReadOnce) {
    if (orv::testing::under_wine()) {
        // Seen under Wine: the changed file was not read again. git there is Linux's, through the
        // bridge, and names the files it read by Unix paths; not yet looked into on Windows.
        GTEST_SKIP() << "under Wine a change to the user's files is not seen (see the comment)";
    }
    orv::testing::LoggingGit git;
    const auto remote = own_configuration_env(true, repository(), 10s);
    ASSERT_TRUE(remote.has_value()) << debug(remote.error());
    EXPECT_EQ(*remote, (EnvPairs{{"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_CONFIG_GLOBAL", platform::null_device_path()},
                                 {"GIT_CONFIG_KEY_0", "http.proxy"},
                                 {"GIT_CONFIG_VALUE_0", "http://proxy.example:3128"},
                                 {"GIT_CONFIG_COUNT", "1"}}));
    ASSERT_TRUE(own_configuration_env(true, repository(), 10s).has_value());
    EXPECT_EQ(git.runs().size(), 1u) << ::testing::PrintToString(git.runs());

    // A change to the file is read at the next run, and so is a file it now includes.
    const fs::path included = home_.root() / "included";
    write_text(included, "[core]\n\tsshCommand = ssh -i key\n");
    fs::last_write_time(included, fs::file_time_type::clock::now() - 10s);
    write_user_config("[include]\n\tpath = " + included.generic_string() + "\n");
    const auto changed = own_configuration_env(true, repository(), 10s);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(value_of(*changed, "GIT_CONFIG_KEY_0"), "core.sshcommand");
    EXPECT_EQ(value_of(*changed, "GIT_CONFIG_COUNT"), "1");
    write_text(included, "[core]\n\tsshCommand = ssh -i other-key\n");
    const auto again = own_configuration_env(true, repository(), 10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(value_of(*again, "GIT_CONFIG_VALUE_0"), "ssh -i other-key");
    EXPECT_EQ(git.runs().size(), 3u) << ::testing::PrintToString(git.runs());
}

TEST_F(OwnConfigurationEnvTest, AFileGitCannotReadFailsOnlyTheRemoteRun) {
    write_user_config("[core\n\tbroken\n");
    ASSERT_TRUE(own_configuration_env(false, repository(), 10s).has_value());
    const auto remote = own_configuration_env(true, repository(), 10s);
    ASSERT_FALSE(remote.has_value());
    const auto* exit = std::get_if<NonZeroExit>(&remote.error());
    ASSERT_NE(exit, nullptr) << debug(remote.error());
    EXPECT_NE(exit->stderr_text.find("bad config line 1"), std::string::npos) << exit->stderr_text;
}

// The user's safe.directory values go to a private global file, the only place git takes them
// from for a repository on this machine another account owns.
TEST_F(OwnConfigurationEnvTest, SafeDirectoriesGoToAPrivateGlobalFile) {
    orv::testing::TempDir temporary;
    const ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    if (const auto dir = platform::private_directory();
        !dir || !dir->string().starts_with(temporary.path().string())) {
        GTEST_SKIP() << "the private directory does not follow TMPDIR here";
    }
    write_user_config("[safe]\n\tdirectory = /srv/shared.git\n");
    const auto remote = own_configuration_env(true, repository(), 10s);
    ASSERT_TRUE(remote.has_value());
    const auto global = value_of(*remote, "GIT_CONFIG_GLOBAL");
    ASSERT_TRUE(global.has_value());
    ASSERT_NE(*global, platform::null_device_path());
    const fs::path file = platform::path_from_utf8(*global);
    EXPECT_TRUE(file.string().starts_with(temporary.path().string())) << file;
    EXPECT_EQ(orv::testing::read_text(file), "[safe]\n\tdirectory = \"/srv/shared.git\"\n");
    EXPECT_EQ(value_of(*remote, "GIT_CONFIG_COUNT"), "0");
    // Gone (a cleaner of temporary files): written again.
    fs::remove(file);
    const auto again = own_configuration_env(true, repository(), 10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(value_of(*again, "GIT_CONFIG_GLOBAL"), global);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace orv::git
