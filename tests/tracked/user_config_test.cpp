// The user's own git configuration applies to every git the library starts; on the library's
// private repository it must neither break nor steer what the library does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <orv/owlery/settings.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/other_user.hpp"
#include "support/platform_limits.hpp"
#include "support/remote_sync.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::under_wine;
using orv::testing::write_script;
using orv::testing::write_text;
using Clock = std::chrono::steady_clock;

// A user configuration that signs every commit with a program that waits for a passphrase, and
// runs hooks (slow ones, and ones that leave a mark) on every commit, checkout and rebase.
class UserConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path hooks = home_.root() / "user-hooks";
        fs::create_directories(hooks);
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout",
                                 "pre-rebase", "post-rewrite", "reference-transaction"}) {
            write_script(hooks / hook, "echo " + std::string(hook) + " >> '" +
                                           marks().generic_string() + "'\nsleep 5\n");
        }
        write_script(home_.root() / "slow-gpg", "sleep 30\n");
        // Paths go in with forward slashes: git reads a backslash in its configuration as an
        // escape, and takes forward slashes on every platform.
        write_text(home_.root() / "gitconfig",
                   "[commit]\n\tgpgSign = true\n"
                   "[tag]\n\tgpgSign = true\n"
                   "[gpg]\n\tprogram = " +
                       (home_.root() / "slow-gpg").generic_string() +
                       "\n"
                       "[core]\n\thooksPath = " +
                       hooks.generic_string() +
                       "\n"
                       "[protocol]\n\tallow = always\n");
    }

    fs::path marks() const { return home_.root() / "hook-marks"; }

    TestHome home_;
};

TEST_F(UserConfigTest, SigningAndHooksNeverRunOnTheLibrarysCommits) {
    const fs::path remote = home_.root() / "remote.git";
    scenario::init_bare_remote(remote);
    // The remote's own hooks run on the remote's side and are its owner's business, not ours.
    ASSERT_TRUE(git_ok(remote, {"config", "core.hooksPath", "/nonexistent"}));
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());

    const auto started = Clock::now();
    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    for (const char* content : {"one\n", "two\n"}) {
        write_text(*worktree / "notes.md", content);
        write_text(*worktree / "draft.txt", "uncommitted\n");  // something for the stash
        auto committed =
            commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
        ASSERT_TRUE(committed.has_value()) << debug(committed.error());
    }

    // One hook would add 5 s, the signing program 30 s. Every git run through Wine and its git
    // bridge costs a few hundred milliseconds, and the two synced commits here run git over
    // twenty times.
    const auto bound = under_wine() ? 15s : 5s;
    EXPECT_LT(Clock::now() - started, bound) << "a hook or the signing program ran";
    EXPECT_FALSE(fs::exists(marks())) << read_text(marks());
    EXPECT_EQ(git_out(*worktree, {"log", "-1", "--format=%G?"}), "N");  // not signed
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u)
        << owlery::load_sync_settings().last_failure_reason.value_or("");
    EXPECT_EQ(git_out(remote, {"rev-parse", "a-quill"}), git_out(*worktree, {"rev-parse", "HEAD"}));
}

// A remote of the "ext::" form names a command for git to run. Even where the user's own
// configuration allows that transport, the sync never runs it.
TEST_F(UserConfigTest, ExtRemoteNeverRunsItsCommand) {
    const fs::path ran = home_.root() / "ext-ran";
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = "ext::sh -c touch% " + ran.generic_string();
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());

    auto worktree = ensure_agent_worktree("quill");
    ASSERT_TRUE(worktree.has_value()) << debug(worktree.error());
    write_text(*worktree / "notes.md", "one\n");
    auto committed = commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
    ASSERT_TRUE(committed.has_value()) << debug(committed.error());

    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 1u);
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_out;
using orv::testing::TestHome;
using orv::testing::write_script;
using orv::testing::write_text;

// What a payload commit leaves, for comparison with the same call in a clean home: the message
// as stored, the payload's bytes, whether the commit names an encoding or a signature, and what
// reached the remote.
struct CommitSeen {
    std::string message;
    std::string blob;
    bool names_encoding_or_signature = false;
    std::string remote_head;
    std::string head;
    bool operator==(const CommitSeen&) const = default;
};

constexpr std::string_view kPlanMessage = "# Plan for today\nMore to come\n\nMachine notes";
constexpr std::string_view kCrlfPayload = "one\r\ntwo\r\n";

CommitSeen commit_and_look(const TestHome& home) {
    const fs::path remote = home.root() / "remote.git";
    scenario::init_bare_remote(remote);
    orv::testing::enable_sync_to(remote.string());
    const fs::path worktree = orv::testing::ensure_quill();
    write_text(worktree / "notes.md", kCrlfPayload);
    auto committed = commit_agent_payload("quill", std::vector<std::string>{"notes.md"},
                                          std::string(kPlanMessage));
    EXPECT_TRUE(committed.has_value()) << debug(committed.error());
    CommitSeen seen;
    seen.message = git_out(worktree, {"log", "-1", "--format=%B"});
    seen.blob = orv::testing::fixture_git(worktree, {"cat-file", "blob", "HEAD:notes.md"}).out;
    const std::string raw = git_out(worktree, {"cat-file", "commit", "HEAD"});
    seen.names_encoding_or_signature =
        raw.find("\nencoding ") != std::string::npos || raw.find("\ngpgsig") != std::string::npos;
    seen.head = git_out(worktree, {"rev-parse", "HEAD^{tree}"});
    seen.remote_head = git_out(remote, {"rev-parse", "a-quill^{tree}"});
    return seen;
}

struct CleanHomeCase {
    std::string name;
    std::string (*config)(const fs::path& root);
};

void PrintTo(const CleanHomeCase& c, std::ostream* out) {
    *out << c.name;
}

// A setting of the user's that would change what a commit holds or where a push goes: the call
// leaves what it leaves in a clean home.
class UserSettingsStayAwayTest : public ::testing::TestWithParam<CleanHomeCase> {};

TEST_P(UserSettingsStayAwayTest, TheCommitIsAsInACleanHome) {
    CommitSeen clean;
    {
        TestHome home;
        write_text(home.root() / "gitconfig", "");
        clean = commit_and_look(home);
    }
    ASSERT_EQ(clean.blob, kCrlfPayload);
    ASSERT_NE(clean.message.find("# Plan for today\nMore to come"), std::string::npos);
    ASSERT_NE(clean.message.find("\nMachine: "), std::string::npos) << clean.message;
    ASSERT_EQ(clean.remote_head, clean.head);

    TestHome home;
    write_text(home.root() / "gitconfig", GetParam().config(home.root()));
    const CommitSeen seen = commit_and_look(home);
    EXPECT_EQ(seen, clean) << seen.message;
    if (const fs::path elsewhere = home.root() / "elsewhere.git"; fs::exists(elsewhere)) {
        EXPECT_EQ(git_out(elsewhere, {"for-each-ref"}), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UserSettingsStayAwayTest,
    ::testing::Values(
        CleanHomeCase{"cleanup strip and a comment character",
                      [](const fs::path&) {
                          return std::string(
                              "[commit]\n\tcleanup = strip\n[core]\n\tcommentChar = M\n");
                      }},
        CleanHomeCase{"the same through an include",
                      [](const fs::path& root) {
                          write_text(root / "more.gitconfig",
                                     "[commit]\n\tcleanup = strip\n[core]\n\tcommentChar = M\n");
                          return "[include]\n\tpath = " +
                                 (root / "more.gitconfig").generic_string() + "\n";
                      }},
        CleanHomeCase{
            "another encoding",
            [](const fs::path&) { return std::string("[i18n]\n\tcommitEncoding = ISO-8859-1\n"); }},
        CleanHomeCase{"a push URL for every origin",
                      [](const fs::path& root) {
                          const fs::path elsewhere = root / "elsewhere.git";
                          scenario::init_bare_remote(elsewhere);
                          return "[remote \"origin\"]\n\tpushurl = " + elsewhere.generic_string() +
                                 "\n";
                      }}),
    [](const ::testing::TestParamInfo<CleanHomeCase>& param) {
        std::string name;
        for (const char c : param.param.name) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Each setting on the allowlist, set as the user sets it, reaches the sync's fetch and push.
struct ReachCase {
    std::string name;
    // Makes what the case needs under `root` (the home is root/home); the sync's URL and the
    // user's configuration.
    std::pair<std::string, std::string> (*setup)(const fs::path& root);
    void (*check)(const orv::testing::FailedSync& synced, const fs::path& root);
    bool needs_root = false;
};

void PrintTo(const ReachCase& c, std::ostream* out) {
    *out << c.name;
}

fs::path made_remote(const fs::path& root) {
    const fs::path remote = root / "remote.git";
    scenario::init_bare_remote(remote);
    return remote;
}

void pushed(const orv::testing::FailedSync& synced, const fs::path& root) {
    orv::testing::expect_clean_record(synced.settings);
    EXPECT_NE(scenario::remote_log(root / "remote.git", "a-quill").find("first payload"),
              std::string::npos);
}

std::string rewrite_to_remote(const fs::path& root) {
    return "[url \"" + root.generic_string() + "/\"]\n\tinsteadOf = mirror:\n";
}

// A program that notes its arguments in root/ran and fails, as a proxy or ssh would that reaches
// nothing.
std::string noting_program(const fs::path& root, const std::string& name) {
    const fs::path program = root / name;
    write_script(program,
                 "printf '%s\\n' \"$*\" >> '" + (root / "ran").generic_string() + "'\nexit 1\n");
    return program.generic_string();
}

std::string noted(const fs::path& root) {
    return orv::testing::read_text(root / "ran");
}

class UserTransportSettingTest : public ::testing::TestWithParam<ReachCase> {};

TEST_P(UserTransportSettingTest, ReachesTheSync) {
    if (GetParam().needs_root && (orv::testing::kOnWindows || !orv::testing::running_as_root())) {
        GTEST_SKIP() << "needs root, to give the remote to another account";
    }
    // Under Wine, git is Linux's through the bridge (tools/wine-git-bridge), which turns Windows
    // paths into Unix ones in arguments and whole environment values only: a path inside a
    // setting (the base URL in a url.<base>.insteadOf key, a gitProxy or sshCommand program, an
    // include's path) reaches that git as Windows text. Git for Windows reads them itself.
    const std::vector<std::string> paths_inside_settings = {
        "url insteadOf",      "url pushInsteadOf",
        "through an include", "through an includeIf on the home",
        "core gitProxy",      "core sshCommand and ssh variant"};
    if (orv::testing::under_wine() &&
        std::find(paths_inside_settings.begin(), paths_inside_settings.end(), GetParam().name) !=
            paths_inside_settings.end()) {
        GTEST_SKIP() << "under Wine the bridge does not turn a path inside a setting into Linux's";
    }
    TestHome home;
    orv::testing::TempDir temporary;  // where the library may keep a private file
    const orv::testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    const auto [url, config] = GetParam().setup(home.root());
    write_text(home.root() / "gitconfig", config);
    const orv::testing::FailedSync synced = orv::testing::sync_once_to(url);
    GetParam().check(synced, home.root());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UserTransportSettingTest,
    ::testing::Values(
        ReachCase{"url insteadOf",
                  [](const fs::path& root) {
                      made_remote(root);
                      return std::pair{std::string("mirror:remote.git"), rewrite_to_remote(root)};
                  },
                  pushed},
        ReachCase{"url pushInsteadOf",
                  [](const fs::path& root) {
                      const fs::path remote = made_remote(root);
                      const std::string nowhere = (root / "nowhere.git").generic_string();
                      return std::pair{nowhere, "[url \"" + remote.generic_string() +
                                                    "\"]\n\tpushInsteadOf = " + nowhere + "\n"};
                  },
                  pushed},
        ReachCase{"through an include",
                  [](const fs::path& root) {
                      made_remote(root);
                      write_text(root / "transport.gitconfig", rewrite_to_remote(root));
                      return std::pair{std::string("mirror:remote.git"),
                                       "[include]\n\tpath = " +
                                           (root / "transport.gitconfig").generic_string() + "\n"};
                  },
                  pushed},
        ReachCase{"through an includeIf on the home",
                  [](const fs::path& root) {
                      made_remote(root);
                      write_text(root / "transport.gitconfig", rewrite_to_remote(root));
                      return std::pair{std::string("mirror:remote.git"),
                                       "[includeIf \"gitdir:" + (root / "home").generic_string() +
                                           "/\"]\n\tpath = " +
                                           (root / "transport.gitconfig").generic_string() + "\n"};
                  },
                  pushed},
        ReachCase{"http proxy",
                  [](const fs::path&) {
                      return std::pair{std::string("http://orv-test.invalid/agents.git"),
                                       std::string("[http]\n\tproxy = http://127.0.0.1:1\n")};
                  },
                  [](const orv::testing::FailedSync& synced, const fs::path&) {
                      EXPECT_NE(synced.reason.find("127.0.0.1 port 1"), std::string::npos)
                          << synced.reason;
                  }},
        ReachCase{"http proxy for one URL",
                  [](const fs::path&) {
                      return std::pair{std::string("http://orv-test.invalid/agents.git"),
                                       std::string("[http \"http://orv-test.invalid/\"]\n\tproxy = "
                                                   "http://127.0.0.1:1\n")};
                  },
                  [](const orv::testing::FailedSync& synced, const fs::path&) {
                      EXPECT_NE(synced.reason.find("127.0.0.1 port 1"), std::string::npos)
                          << synced.reason;
                  }},
        ReachCase{"core gitProxy",
                  [](const fs::path& root) {
                      return std::pair{
                          std::string("git://orv-test.invalid/agents.git"),
                          "[core]\n\tgitProxy = " + noting_program(root, "proxy") + "\n"};
                  },
                  [](const orv::testing::FailedSync& synced, const fs::path& root) {
                      EXPECT_EQ(synced.settings.consecutive_failures, 1u);
                      EXPECT_NE(noted(root).find("orv-test.invalid 9418"), std::string::npos)
                          << noted(root);
                  }},
        ReachCase{"core sshCommand and ssh variant",
                  [](const fs::path& root) {
                      return std::pair{std::string("ssh://orv-test.invalid:2222/agents.git"),
                                       "[core]\n\tsshCommand = " + noting_program(root, "myssh") +
                                           "\n[ssh]\n\tvariant = putty\n"};
                  },
                  [](const orv::testing::FailedSync& synced, const fs::path& root) {
                      EXPECT_EQ(synced.settings.consecutive_failures, 1u);
                      // PuTTY's port option, which git gives only to that variant.
                      EXPECT_NE(noted(root).find("-P 2222"), std::string::npos) << noted(root);
                  }},
        ReachCase{"safe directory for another account's remote",
                  [](const fs::path& root) {
                      const fs::path remote = made_remote(root);
                      orv::testing::give_tree_to(remote, orv::testing::kOtherUid);
                      return std::pair{remote.generic_string(),
                                       "[safe]\n\tdirectory = " + remote.generic_string() + "\n"};
                  },
                  pushed, true},
        ReachCase{"and without it",
                  [](const fs::path& root) {
                      const fs::path remote = made_remote(root);
                      orv::testing::give_tree_to(remote, orv::testing::kOtherUid);
                      return std::pair{remote.generic_string(), std::string()};
                  },
                  [](const orv::testing::FailedSync& synced, const fs::path&) {
                      EXPECT_NE(synced.reason.find("dubious ownership"), std::string::npos)
                          << synced.reason;
                  },
                  true}),
    [](const ::testing::TestParamInfo<ReachCase>& param) {
        std::string name;
        for (const char c : param.param.name) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

}  // namespace
}  // namespace orv::tracked
