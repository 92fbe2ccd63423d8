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
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/test_env.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_script;
using orv::testing::write_text;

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

// Each set of variables, as a git hook, an IDE terminal or a script under `git rebase -x` hands
// them on, pointing at the user's repository. git obeys them over "-C"; the library's runs must
// not see them.
TEST_F(CallerEnvironmentTest, VariablesNamingARepositoryNeverReachTheLibrarysRuns) {
    const std::string git_dir = (user_ / ".git").string();
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
        cases = {
            {"GIT_DIR", {{"GIT_DIR", git_dir}}},
            {"GIT_WORK_TREE", {{"GIT_WORK_TREE", user_.string()}}},
            {"GIT_DIR and GIT_WORK_TREE",
             {{"GIT_DIR", git_dir}, {"GIT_WORK_TREE", user_.string()}}},
            {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", (user_ / ".git" / "index").string()}}},
            {"GIT_OBJECT_DIRECTORY",
             {{"GIT_OBJECT_DIRECTORY", (user_ / ".git" / "objects").string()}}},
            {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
             {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (user_ / ".git" / "objects").string()}}},
            {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", git_dir}}},
            {"GIT_NAMESPACE", {{"GIT_NAMESPACE", "user"}}},
            {"GIT_CONFIG_PARAMETERS",
             {{"GIT_CONFIG_PARAMETERS", "'core.worktree'='" + user_.generic_string() + "'"}}},
            {"GIT_CONFIG_COUNT",
             {{"GIT_CONFIG_COUNT", "1"},
              {"GIT_CONFIG_KEY_0", "core.worktree"},
              {"GIT_CONFIG_VALUE_0", user_.generic_string()}}},
            {"GIT_AUTHOR_* and GIT_COMMITTER_*",
             {{"GIT_AUTHOR_NAME", "Someone"},
              {"GIT_AUTHOR_EMAIL", "someone@example.invalid"},
              {"GIT_COMMITTER_NAME", "Someone"},
              {"GIT_COMMITTER_EMAIL", "someone@example.invalid"}}},
            {"GIT_CEILING_DIRECTORIES", {{"GIT_CEILING_DIRECTORIES", home_.home().string()}}},
        };
    const auto before = orv::testing::tree_snapshot(user_);
    for (const auto& [name, variables] : cases) {
        SCOPED_TRACE(name);
        TestHome home;  // a fresh home for each case
        const fs::path remote = enable_sync_to_new_remote(home.root() / "remote.git");
        Outcome outcome;
        {
            std::vector<std::unique_ptr<ScopedEnv>> set;
            for (const auto& [variable, value] : variables) {
                set.push_back(std::make_unique<ScopedEnv>(variable, value));
            }
            outcome = ensure_and_commit_twice();
        }
        EXPECT_EQ(orv::testing::tree_snapshot(user_), before);
        EXPECT_TRUE(outcome.committed) << outcome.error;
        if (outcome.committed) {
            expect_library_outcome(remote);
        }
    }
}

// `git commit` in the user's repository runs a pre-commit hook that commits an agent's payload
// through the library: the hook's environment holds the user's GIT_DIR and GIT_INDEX_FILE.
TEST_F(CallerEnvironmentTest, ACommitFromAUsersPreCommitHookLandsInTheLibrarysRepository) {
    if (orv::testing::kOnWindows) {
        GTEST_SKIP() << "the hook here is a POSIX shell script starting the writer program";
    }
    const fs::path log = home_.root() / "hook.log";
    write_script(user_ / ".git" / "hooks" / "pre-commit",
                 "\"" + fs::path(ORV_WRITER_EXE).generic_string() + "\" commit quill hook 1 >> \"" +
                     log.generic_string() + "\" 2>&1\n");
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
TEST(DiscoveryTest, DamagedRepositoryOrWorktreeNeverReachesTheEnclosingRepository) {
    TestHome outer;
    const fs::path user = make_user_repository(outer.root() / "dotfiles");
    const ScopedEnv home_env("ORV_HOME", (user / "orv-home").string());
    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"garbage seed/HEAD", [] { write_text(owlery::seed_repo_dir() / "HEAD", "garbage\n"); }},
        {"a worktree without its .git",
         [] { fs::remove(owlery::agent_worktree_dir("quill") / ".git"); }},
        {"a worktree whose .git names nothing",
         [] { write_text(owlery::agent_worktree_dir("quill") / ".git", "gitdir: /nowhere\n"); }},
    };
    const auto before = orv::testing::tree_snapshot(user / ".git");
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        std::error_code ec;
        fs::remove_all(user / "orv-home", ec);
        ASSERT_TRUE(ensure_and_commit_twice().committed);
        damage();
        (void)ensure_and_commit_twice();
        (void)ensure_agent_worktree("other");
        EXPECT_EQ(orv::testing::tree_snapshot(user / ".git"), before);
    }
}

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
TEST(UserConfigurationTest, SettingsOfTheUsersOwnReachNothingTheLibraryDoes) {
    struct Case {
        std::string name;
        std::function<std::string(const fs::path& root)> config;
        std::function<void(const fs::path& root)> check;  // beyond the common outcome
    };
    const auto not_run = [](const fs::path& root) {
        EXPECT_FALSE(fs::exists(root / "ran")) << read_text(root / "ran");
    };
    const auto marking_program = [](const fs::path& root, const std::string& name) {
        write_script(root / name, "echo \"$0 $*\" >> '" + (root / "ran").generic_string() +
                                      "'\nsleep 3\nexit 1\n");
        return (root / name).generic_string();
    };
    const std::vector<Case> cases = {
        {"core.fsmonitor, a slow program",
         [&](const fs::path& root) {
             return "[core]\n\tfsmonitor = " + marking_program(root, "monitor") + "\n";
         },
         not_run},
        {"push.gpgSign and a signing program",
         [&](const fs::path& root) {
             return "[push]\n\tgpgSign = true\n[gpg]\n\tprogram = " + marking_program(root, "gpg") +
                    "\n";
         },
         not_run},
        {"gc.auto and maintenance.auto",
         [](const fs::path&) {
             return std::string("[gc]\n\tauto = 1\n[maintenance]\n\tauto = true\n");
         },
         nullptr},
        {"log.showSignature and color.ui",
         [](const fs::path&) {
             return std::string("[log]\n\tshowSignature = true\n[color]\n\tui = always\n");
         },
         nullptr},
        {"core.excludesFile ignoring the payload",
         [](const fs::path& root) {
             write_text(root / "ignore", "*.md\n");
             return "[core]\n\texcludesFile = " + (root / "ignore").generic_string() + "\n";
         },
         nullptr},
        {"author and committer names",
         [](const fs::path&) {
             return std::string(
                 "[author]\n\tname = Someone\n\temail = someone@example.invalid\n"
                 "[committer]\n\tname = Someone\n\temail = someone@example.invalid\n");
         },
         nullptr},
        {"core.attributesFile with a filter",
         [&](const fs::path& root) {
             write_text(root / "attributes", "*.md filter=mine\n");
             return "[core]\n\tattributesFile = " + (root / "attributes").generic_string() +
                    "\n[filter \"mine\"]\n\tclean = " + marking_program(root, "filter") +
                    "\n\trequired = true\n";
         },
         not_run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        write_text(home.root() / "gitconfig", c.config(home.root()));
        const fs::path remote = enable_sync_to_new_remote(home.root() / "remote.git");
        orv::testing::LoggingGit git;
        const Outcome outcome = ensure_and_commit_twice();
        EXPECT_TRUE(outcome.committed) << outcome.error;
        if (!outcome.committed) {
            continue;
        }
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
}

}  // namespace
}  // namespace orv::tracked
