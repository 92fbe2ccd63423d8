// The caller's environment and the user's git configuration never change what the library does to
// its own repository, and never reach a repository of the user's.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/built_programs.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::CaseName;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::kOnWindows;
using orv::testing::LoggingGit;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::tree_snapshot;
using orv::testing::with_test_identity;
using orv::testing::write_script;
using orv::testing::write_text;
using orv::testing::writer_program;

// A repository of the user's with one commit on main, a staged change and a stash of its own.
fs::path make_user_repository(const fs::path& dir) {
    fs::create_directories(dir);
    EXPECT_TRUE(git_ok(dir, {"init", "-q", "-b", "main"}));
    write_text(dir / "mine.txt", "the user's file\n");
    EXPECT_TRUE(git_ok(dir, {"add", "mine.txt"}));
    EXPECT_TRUE(git_ok(dir, with_test_identity({"commit", "-q", "-m", "user's work"})));
    write_text(dir / "mine.txt", "the user's change, staged\n");
    EXPECT_TRUE(git_ok(dir, {"add", "mine.txt"}));
    return dir;
}

struct Outcome {
    bool ensured = false;
    bool committed = false;
    std::string error;
};

// A new agent's worktree and two payload commits, synced to `remote`: what a library user does.
Outcome ensure_and_commit_twice() {
    Outcome outcome;
    auto worktree = ensure_agent_worktree("quill");
    if (!worktree) {
        outcome.error = debug(worktree.error());
        return outcome;
    }
    outcome.ensured = true;
    for (const char* content : {"one\n", "two\n"}) {
        write_text(*worktree / "notes.md", content);
        auto committed =
            commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "note");
        if (!committed) {
            outcome.error = debug(committed.error());
            return outcome;
        }
    }
    outcome.committed = true;
    return outcome;
}

fs::path enable_sync_to_new_remote(const fs::path& remote) {
    scenario::init_bare_remote(remote);
    // The remote's own housekeeping after a push is its owner's business, not the library's.
    EXPECT_TRUE(git_ok(remote, {"config", "receive.autoGc", "false"}));
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote.string();
    EXPECT_TRUE(owlery::save_sync_settings(settings).has_value());
    return remote;
}

// What the library's repository must hold after ensure_and_commit_twice, whatever the caller's
// environment was: two commits on a-quill by the library's identity, with every object in the
// library's own store, and the same branch on the remote.
void expect_library_outcome(const fs::path& remote) {
    const fs::path seed = owlery::seed_repo_dir();
    EXPECT_EQ(
        git_out(seed, {"log", "--format=%an <%ae> %cn <%ce>", "main..a-quill"}),
        "orv-bootstrap <orv-bootstrap@orv.invalid> orv-bootstrap <orv-bootstrap@orv.invalid>\n"
        "orv-bootstrap <orv-bootstrap@orv.invalid> orv-bootstrap <orv-bootstrap@orv.invalid>");
    EXPECT_EQ(git_out(seed, {"show", "a-quill:notes.md"}), "two");
    EXPECT_TRUE(git_ok(seed, {"rev-list", "--objects", "--missing=error", "a-quill"}));
    EXPECT_EQ(git_out(remote, {"rev-parse", "a-quill"}), git_out(seed, {"rev-parse", "a-quill"}));
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    EXPECT_EQ(settings.consecutive_failures, 0u) << settings.last_failure_reason.value_or("");
    EXPECT_EQ(settings.state, owlery::SyncState::Enabled);
}

class CallerEnvironmentTest : public ::testing::Test {
  protected:
    TestHome home_;
    fs::path user_ = make_user_repository(home_.root() / "user");
    fs::path remote_ = enable_sync_to_new_remote(home_.root() / "remote.git");
};

// A set of variables as a git hook, an IDE terminal or a script under `git rebase -x` hands them
// on, pointing at the user's repository (`user`; `outer_home` is the home the fixture made).
struct VariablesCase {
    std::string name;
    std::function<std::vector<std::pair<std::string, std::string>>(const fs::path& user,
                                                                   const fs::path& outer_home)>
        variables;
};

void PrintTo(const VariablesCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<VariablesCase> variables_cases() {
    using Variables = std::vector<std::pair<std::string, std::string>>;
    const auto git_dir = [](const fs::path& user) { return (user / ".git").string(); };
    return {
        {"GitDir",
         [=](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_DIR", git_dir(user)}};
         }},
        {"GitWorkTree",
         [](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_WORK_TREE", user.string()}};
         }},
        {"GitDirAndGitWorkTree",
         [=](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_DIR", git_dir(user)}, {"GIT_WORK_TREE", user.string()}};
         }},
        {"GitIndexFile",
         [](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_INDEX_FILE", (user / ".git" / "index").string()}};
         }},
        {"GitObjectDirectory",
         [](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_OBJECT_DIRECTORY", (user / ".git" / "objects").string()}};
         }},
        {"GitAlternateObjectDirs",
         [](const fs::path& user, const fs::path&) {
             return Variables{
                 {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (user / ".git" / "objects").string()}};
         }},
        {"GitCommonDir",
         [=](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_COMMON_DIR", git_dir(user)}};
         }},
        {"GitNamespace",
         [](const fs::path&, const fs::path&) {
             return Variables{{"GIT_NAMESPACE", "user"}};
         }},
        {"GitConfigParameters",
         [](const fs::path& user, const fs::path&) {
             return Variables{
                 {"GIT_CONFIG_PARAMETERS", "'core.worktree'='" + user.generic_string() + "'"}};
         }},
        {"GitConfigCount",
         [](const fs::path& user, const fs::path&) {
             return Variables{{"GIT_CONFIG_COUNT", "1"},
                              {"GIT_CONFIG_KEY_0", "core.worktree"},
                              {"GIT_CONFIG_VALUE_0", user.generic_string()}};
         }},
        {"GitAuthorAndCommitter",
         [](const fs::path&, const fs::path&) {
             return Variables{{"GIT_AUTHOR_NAME", "Someone"},
                              {"GIT_AUTHOR_EMAIL", "someone@example.invalid"},
                              {"GIT_COMMITTER_NAME", "Someone"},
                              {"GIT_COMMITTER_EMAIL", "someone@example.invalid"}};
         }},
        {"GitCeilingDirectories",
         [](const fs::path&, const fs::path& outer_home) {
             return Variables{{"GIT_CEILING_DIRECTORIES", outer_home.string()}};
         }},
    };
}

class RepositoryVariablesTest : public ::testing::TestWithParam<VariablesCase> {
  protected:
    TestHome home_;
    fs::path user_ = make_user_repository(home_.root() / "user");
    fs::path remote_ = enable_sync_to_new_remote(home_.root() / "remote.git");
};

// git obeys these variables over "-C"; the library's runs must not see them.
TEST_P(RepositoryVariablesTest, NeverReachTheLibrarysRuns) {
    const auto variables = GetParam().variables(user_, home_.home());
    const auto before = tree_snapshot(user_);
    TestHome home;  // a home of the case's own, inside the fixture's
    const fs::path remote = enable_sync_to_new_remote(home.root() / "remote.git");
    Outcome outcome;
    {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [variable, value] : variables) {
            set.push_back(std::make_unique<ScopedEnv>(variable, value));
        }
        outcome = ensure_and_commit_twice();
    }
    EXPECT_EQ(tree_snapshot(user_), before);
    EXPECT_TRUE(outcome.committed) << outcome.error;
    if (outcome.committed) {
        expect_library_outcome(remote);
    }
}

INSTANTIATE_TEST_SUITE_P(Caller, RepositoryVariablesTest, ::testing::ValuesIn(variables_cases()),
                         CaseName());

// `git commit` in the user's repository runs a pre-commit hook that commits an agent's payload
// through the library: the hook's environment holds the user's GIT_DIR and GIT_INDEX_FILE.
TEST_F(CallerEnvironmentTest, CommitFromAUsersHookLandsInTheLibrarysRepository) {
    if (kOnWindows) {
        GTEST_SKIP() << "the hook here is a POSIX shell script starting the writer program";
    }
    const fs::path log = home_.root() / "hook.log";
    write_script(user_ / ".git" / "hooks" / "pre-commit",
                 "\"" + fs::path(writer_program()).generic_string() +
                     "\" commit quill hook 1 >> \"" + log.generic_string() + "\" 2>&1\n");
    const auto before_user_head = git_out(user_, {"rev-parse", "HEAD"});
    // The user's own commit, with the user's hook (not the fixture's neutral settings).
    platform::LaunchSpec commit;
    commit.program = "git";
    commit.args =
        with_test_identity({"-C", user_.string(), "-c", "commit.gpgSign=false", "-c",
                            "core.hooksPath=" + (user_ / ".git" / "hooks").generic_string(),
                            "commit", "-q", "-m", "user commit"});
    commit.extra_env = {{"GIT_DIR", (user_ / ".git").string()}};
    auto ran = platform::run_to_end(commit);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : std::string("not started"));

    EXPECT_NE(read_text(log).find("committed hook-0.txt"), std::string::npos) << read_text(log);
    const fs::path seed = owlery::seed_repo_dir();
    EXPECT_EQ(git_out(seed, {"log", "-1", "--format=%an %s", "a-quill"}),
              "orv-bootstrap hook-0.txt");
    // The user's commit holds the user's staged change and nothing of the agent's.
    EXPECT_EQ(git_out(user_, {"rev-parse", "HEAD~1"}), before_user_head);
    EXPECT_EQ(git_out(user_, {"ls-tree", "--name-only", "HEAD"}), "mine.txt");
    EXPECT_EQ(git_out(user_, {"branch", "--list", "a-*"}), "");
    EXPECT_EQ(git_out(user_, {"worktree", "list", "--porcelain"}).find("agents"),
              std::string::npos);
}

// The home lies inside a user's repository (a dotfiles repository, say). When something inside
// the home is damaged, git must not walk up from the library's directories and find the user's.
struct DamageCase {
    std::string name;
    std::function<void()> damage;
};

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<DamageCase> damage_cases() {
    return {
        {"GarbageSeedHead", [] { write_text(owlery::seed_repo_dir() / "HEAD", "garbage\n"); }},
        {"WorktreeWithoutItsGitFile",
         [] { fs::remove(owlery::agent_worktree_dir("quill") / ".git"); }},
        {"WorktreeGitFileNamesNothing",
         [] { write_text(owlery::agent_worktree_dir("quill") / ".git", "gitdir: /nowhere\n"); }},
    };
}

class EnclosingRepositoryTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(EnclosingRepositoryTest, NeverReachedByDamage) {
    TestHome outer;
    const fs::path user = make_user_repository(outer.root() / "dotfiles");
    const ScopedEnv home_env("ORV_HOME", (user / "orv-home").string());
    const auto before = tree_snapshot(user / ".git");
    ASSERT_TRUE(ensure_and_commit_twice().committed);
    GetParam().damage();
    (void)ensure_and_commit_twice();
    (void)ensure_agent_worktree("other");
    EXPECT_EQ(tree_snapshot(user / ".git"), before);
}

INSTANTIATE_TEST_SUITE_P(Damaged, EnclosingRepositoryTest, ::testing::ValuesIn(damage_cases()),
                         CaseName());

// The command word of a recorded run: what follows "-C <dir>", "-c <setting>" and other options.
std::string subcommand(const std::string& run) {
    std::istringstream words(run);
    for (std::string word; words >> word;) {
        if (word == "-C" || word == "-c") {
            words >> word;
        } else if (!word.starts_with("-")) {
            return word;
        }
    }
    return {};
}

// The user's global configuration, each setting alone. Each would start a program inside a
// commit, refuse a payload path or a push, or change what the library reads.
struct ConfigurationCase {
    std::string name;
    std::function<std::string(const fs::path& root)> config;
    std::function<void(const fs::path& root)> check;  // beyond the common outcome
};

void PrintTo(const ConfigurationCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationCase> configuration_cases() {
    const auto not_run = [](const fs::path& root) {
        EXPECT_FALSE(fs::exists(root / "ran")) << read_text(root / "ran");
    };
    const auto marking_program = [](const fs::path& root, const std::string& name) {
        write_script(root / name, "echo \"$0 $*\" >> '" + (root / "ran").generic_string() +
                                      "'\nsleep 3\nexit 1\n");
        return (root / name).generic_string();
    };
    return {
        {"CoreFsmonitor",
         [=](const fs::path& root) {
             return "[core]\n\tfsmonitor = " + marking_program(root, "monitor") + "\n";
         },
         not_run},
        {"PushGpgSign",
         [=](const fs::path& root) {
             return "[push]\n\tgpgSign = true\n[gpg]\n\tprogram = " + marking_program(root, "gpg") +
                    "\n";
         },
         not_run},
        {"GcAutoAndMaintenanceAuto",
         [](const fs::path&) {
             return std::string("[gc]\n\tauto = 1\n[maintenance]\n\tauto = true\n");
         },
         nullptr},
        {"LogShowSignatureAndColorUi",
         [](const fs::path&) {
             return std::string("[log]\n\tshowSignature = true\n[color]\n\tui = always\n");
         },
         nullptr},
        {"CoreExcludesFile",
         [](const fs::path& root) {
             write_text(root / "ignore", "*.md\n");
             return "[core]\n\texcludesFile = " + (root / "ignore").generic_string() + "\n";
         },
         nullptr},
        {"AuthorAndCommitterNames",
         [](const fs::path&) {
             return std::string(
                 "[author]\n\tname = Someone\n\temail = someone@example.invalid\n"
                 "[committer]\n\tname = Someone\n\temail = someone@example.invalid\n");
         },
         nullptr},
        {"CoreAttributesFileWithAFilter",
         [=](const fs::path& root) {
             write_text(root / "attributes", "*.md filter=mine\n");
             return "[core]\n\tattributesFile = " + (root / "attributes").generic_string() +
                    "\n[filter \"mine\"]\n\tclean = " + marking_program(root, "filter") +
                    "\n\trequired = true\n";
         },
         not_run},
    };
}

class UserConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(UserConfigurationTest, ReachesNothing) {
    const ConfigurationCase& c = GetParam();
    TestHome home;
    write_text(home.root() / "gitconfig", c.config(home.root()));
    const fs::path remote = enable_sync_to_new_remote(home.root() / "remote.git");
    LoggingGit git;
    const Outcome outcome = ensure_and_commit_twice();
    ASSERT_TRUE(outcome.committed) << outcome.error;
    expect_library_outcome(remote);
    // No housekeeping git starts by itself (the library's own, once a day, is its business).
    for (const std::string& run : git.nested_runs()) {
        const std::string command = subcommand(run);
        EXPECT_TRUE(command != "maintenance" && command != "gc") << run;
    }
    if (c.check) {
        c.check(home.root());
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, UserConfigurationTest, ::testing::ValuesIn(configuration_cases()),
                         CaseName());

}  // namespace
}  // namespace orv::tracked
