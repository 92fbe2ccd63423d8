#include <orv/git/git_env.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/runner.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/german_caller.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::git {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using orv::testing::FakeGit;
using orv::testing::FakeRules;
using orv::testing::GermanCaller;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::write_text;

// What the environment holds for one name: a text, or set but not valid text.
struct Value {
    std::optional<std::string> text;  // nullopt: not valid text
};

platform::EnvLookup lookup_in(std::map<std::string, Value> vars) {
    return [vars = std::move(vars)](
               std::string_view name) -> std::expected<std::string, platform::EnvError> {
        const auto found = vars.find(std::string(name));
        if (found == vars.end()) {
            return std::unexpected(platform::EnvError::NotPresent);
        }
        if (!found->second.text) {
            return std::unexpected(platform::EnvError::NotUnicode);
        }
        return *found->second.text;
    };
}

const EnvPairs kAlways = {
    {"GIT_TERMINAL_PROMPT", "0"},     {"GIT_ASKPASS", ""},          {"SSH_ASKPASS", ""},
    {"SSH_ASKPASS_REQUIRE", "never"}, {"GCM_INTERACTIVE", "never"},
};

EnvPairs with_ssh_command(std::optional<std::string> command) {
    EnvPairs pairs = kAlways;
    if (command) {
        pairs.emplace_back("GIT_SSH_COMMAND", *command);
    }
    return pairs;
}

// The library's ssh command where the user chose none; the user's own OpenSSH command kept, with
// BatchMode added; anything else (a program in GIT_SSH, plink, a command that already decides
// BatchMode) left exactly as the user set it.
TEST(NoPromptEnvTest, BatchModeWithoutReplacingWhatTheUserChose) {
    const std::string batch(kBatchSshCommand);
    struct Case {
        std::string name;
        std::map<std::string, Value> env;
        bool remote;
        ConfiguredSsh configured;
        std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND of the child; nullopt: none
        bool asks_config;
    };
    const ConfiguredSsh none{};
    const auto command = [](std::string text, std::string variant = {}) {
        return ConfiguredSsh{
            .command_set = true, .command = std::move(text), .variant = std::move(variant)};
    };
    const ConfiguredSsh unknown{.command_set = true, .command = {}, .variant = {}};
    const std::vector<Case> cases = {
        {"remote run, nothing chosen", {}, true, none, batch, true},
        {"remote run, core.sshCommand an OpenSSH",
         {},
         true,
         command("ssh -i /keys/agent"),
         "ssh -i /keys/agent -o BatchMode=yes",
         true},
        {"remote run, core.sshCommand a quoted Windows OpenSSH",
         {},
         true,
         command(R"("C:\Program Files\OpenSSH\SSH.EXE" -v)"),
         R"("C:\Program Files\OpenSSH\SSH.EXE" -v -o BatchMode=yes)",
         true},
        {"remote run, core.sshCommand plink",
         {},
         true,
         command("plink.exe -batch"),
         std::nullopt,
         true},
        {"remote run, core.sshCommand a wrapper of another name",
         {},
         true,
         command("/usr/local/bin/tunnel-ssh"),
         std::nullopt,
         true},
        {"remote run, core.sshCommand a wrapper that says it is OpenSSH",
         {},
         true,
         command("/usr/local/bin/tunnel-ssh", "ssh"),
         "/usr/local/bin/tunnel-ssh -o BatchMode=yes",
         true},
        {"remote run, ssh.variant plink", {}, true, command("ssh", "plink"), std::nullopt, true},
        {"remote run, BatchMode already chosen",
         {},
         true,
         command("ssh -o batchmode=no"),
         std::nullopt,
         true},
        {"remote run, lookup could not answer", {}, true, unknown, std::nullopt, true},
        {"remote run, GIT_SSH_COMMAND an OpenSSH",
         {{"GIT_SSH_COMMAND", {"ssh -p 2222"}}},
         true,
         none,
         "ssh -p 2222 -o BatchMode=yes",
         false},
        {"remote run, GIT_SSH_COMMAND with GIT_SSH_VARIANT plink",
         {{"GIT_SSH_COMMAND", {"ssh -p 2222"}}, {"GIT_SSH_VARIANT", {"plink"}}},
         true,
         none,
         std::nullopt,
         false},
        {"remote run, GIT_SSH_VARIANT outranks ssh.variant",
         {{"GIT_SSH_VARIANT", {"ssh"}}},
         true,
         command("tunnel", "plink"),
         "tunnel -o BatchMode=yes",
         true},
        {"remote run, GIT_SSH_COMMAND set empty",
         {{"GIT_SSH_COMMAND", {""}}},
         true,
         none,
         std::nullopt,
         false},
        {"remote run, GIT_SSH_COMMAND not text",
         {{"GIT_SSH_COMMAND", {std::nullopt}}},
         true,
         none,
         std::nullopt,
         false},
        {"remote run, GIT_SSH set", {{"GIT_SSH", {"plink.exe"}}}, true, none, std::nullopt, false},
        {"remote run, unrelated askpass set",
         {{"SSH_ASKPASS", {"/usr/bin/ksshaskpass"}}, {"DISPLAY", {":0"}}},
         true,
         none,
         batch,
         true},
        {"local run, nothing chosen", {}, false, none, std::nullopt, false},
        {"local run, core.sshCommand set", {}, false, command("ssh"), std::nullopt, false},
        {"local run, GIT_SSH_COMMAND set",
         {{"GIT_SSH_COMMAND", {"ssh"}}},
         false,
         none,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        int asked = 0;
        const EnvPairs pairs = no_prompt_env(lookup_in(c.env), c.remote, [&] {
            ++asked;
            return c.configured;
        });
        EXPECT_EQ(pairs, with_ssh_command(c.ssh_command)) << c.name;
        EXPECT_EQ(asked, c.asks_config ? 1 : 0) << c.name;
    }
}

TEST(NoPromptEnvTest, RemoteRunsAreTheOnesThatReachAServer) {
    struct Case {
        std::vector<std::string> args;
        bool remote;
    };
    const std::vector<Case> cases = {
        {{"-C", "/w", "fetch", "origin", "a-quill"}, true},
        {{"-C", "/w", "push", "origin", "a-quill"}, true},
        {{"clone", "-q", "url", "dir"}, true},
        {{"ls-remote", "url"}, true},
        {{"-c", "user.name=x", "-C", "/w", "pull"}, true},
        {{"--no-pager", "fetch"}, true},
        {{"-C", "/w", "rebase", "-X", "theirs", "origin/a-quill"}, false},
        {{"-C", "/w", "stash", "push", "--include-untracked"}, false},
        {{"-C", "/w", "remote", "add", "--", "origin", "push"}, false},
        // A directory named like a remote command is still a directory.
        {{"-C", "push", "status"}, false},
        {{"-c", "fetch", "commit"}, false},
        {{"-C"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(talks_to_remote(c.args), c.remote) << ::testing::PrintToString(c.args);
    }
}

// What a git child of run_git finds in its environment. The stand-in answers the configuration
// lookup with the real git, logs each run, and prints the variables of the rule.
class RunGitEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scenario::init_bare_remote(repo_);
        write_text(log_, "");
    }

    // Each variable as "NAME=value", or "NAME unset".
    std::vector<std::string> child_env(const std::vector<std::string>& args) {
        const auto printed = run_git({.args = args, .limit = 10s});
        EXPECT_TRUE(printed.has_value()) << debug(printed.error());
        std::vector<std::string> lines;
        std::istringstream in(printed.value_or(""));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> logged_runs() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string repo() const { return repo_.string(); }

    TestHome home_;
    fs::path repo_ = home_.root() / "repo.git";
    fs::path log_ = home_.root() / "runs.log";
    ScopedEnv ssh_command_{"GIT_SSH_COMMAND", std::nullopt};
    ScopedEnv ssh_{"GIT_SSH", std::nullopt};
    // A desktop session whose askpass programs would wait for a person.
    ScopedEnv askpass_{"GIT_ASKPASS", "/usr/bin/false"};
    ScopedEnv ssh_askpass_{"SSH_ASKPASS", "/usr/bin/false"};
    ScopedEnv display_{"DISPLAY", ":0"};
    // Logs every run; the real git does all but fetch, push and rebase, which show their
    // environment instead.
    static FakeRules fake_git_rules(const fs::path& log) {
        std::vector<std::string> show_env = {"log-args", log.string()};
        for (const char* name : {"GIT_TERMINAL_PROMPT", "GIT_ASKPASS", "SSH_ASKPASS",
                                 "SSH_ASKPASS_REQUIRE", "GCM_INTERACTIVE", "GIT_SSH_COMMAND"}) {
            show_env.insert(show_env.end(), {"env", name});
        }
        return {{" fetch ", show_env},
                {" push ", show_env},
                {" rebase ", show_env},
                {"", {"log-args", log.string(), "exec-git"}}};
    }
    FakeGit git_{fake_git_rules(log_)};
};

const std::vector<std::string> kNoPrompt = {
    "GIT_TERMINAL_PROMPT=0",     "GIT_ASKPASS=",          "SSH_ASKPASS=",
    "SSH_ASKPASS_REQUIRE=never", "GCM_INTERACTIVE=never",
};

std::vector<std::string> plus(std::vector<std::string> lines, const std::string& line) {
    lines.push_back(line);
    return lines;
}

TEST_F(RunGitEnvTest, FetchWithNoSshCommandOfTheUsersGetsBatchMode) {
    EXPECT_EQ(child_env({"-C", repo(), "fetch", "origin", "a-quill"}),
              plus(kNoPrompt, "GIT_SSH_COMMAND=ssh -o BatchMode=yes"));
    EXPECT_EQ(logged_runs(),
              (std::vector<std::string>{
                  "-C " + repo() + " config --get-regexp ^(core\\.sshcommand|ssh\\.variant)$",
                  "-C " + repo() + " fetch origin a-quill"}));
    // The test process's own environment is as it was: the rule is for the child only.
    EXPECT_EQ(platform::read_env("GIT_ASKPASS"), "/usr/bin/false");
    EXPECT_FALSE(platform::read_env("GIT_SSH_COMMAND").has_value());
}

TEST_F(RunGitEnvTest, UsersSshCommandIsKeptAndOpenSshNeverAsks) {
    // In the repository's own configuration.
    ASSERT_TRUE(run_git(
        {.args = {"-C", repo(), "config", "core.sshCommand", "ssh -i /keys/agent"}, .limit = 10s}));
    EXPECT_EQ(child_env({"-C", repo(), "push", "origin", "a-quill"}),
              plus(kNoPrompt, "GIT_SSH_COMMAND=ssh -i /keys/agent -o BatchMode=yes"));
    ASSERT_TRUE(
        run_git({.args = {"-C", repo(), "config", "--unset", "core.sshCommand"}, .limit = 10s}));
    // On the run's own command line.
    EXPECT_EQ(child_env({"-c", "core.sshCommand=ssh -v", "-C", repo(), "push", "origin", "x"}),
              plus(kNoPrompt, "GIT_SSH_COMMAND=ssh -v -o BatchMode=yes"));
    // A program of another kind, as the user's configuration names its variant.
    EXPECT_EQ(
        child_env({"-c", "core.sshCommand=plink -batch", "-C", repo(), "push", "origin", "x"}),
        plus(kNoPrompt, "GIT_SSH_COMMAND unset"));
    // In the environment.
    {
        ScopedEnv user("GIT_SSH_COMMAND", "ssh -p 2222");
        EXPECT_EQ(child_env({"-C", repo(), "fetch", "origin"}),
                  plus(kNoPrompt, "GIT_SSH_COMMAND=ssh -p 2222 -o BatchMode=yes"));
    }
    {
        ScopedEnv user("GIT_SSH", "/usr/bin/ssh");
        EXPECT_EQ(child_env({"-C", repo(), "fetch", "origin"}),
                  plus(kNoPrompt, "GIT_SSH_COMMAND unset"));
    }
}

TEST_F(RunGitEnvTest, LocalRunsGetTheRuleWithoutAConfigurationLookup) {
    EXPECT_EQ(child_env({"-C", repo(), "rebase", "-X", "theirs", "origin/a-quill"}),
              plus(kNoPrompt, "GIT_SSH_COMMAND unset"));
    EXPECT_EQ(logged_runs(),
              (std::vector<std::string>{"-C " + repo() + " rebase -X theirs origin/a-quill"}));
}

TEST_F(RunGitEnvTest, AnUnreadableConfigurationLeavesTheTransport) {
    write_text(repo_ / "config", "[core\nbroken");
    EXPECT_EQ(child_env({"-C", repo(), "fetch", "origin"}),
              plus(kNoPrompt, "GIT_SSH_COMMAND unset"));
}

// Within one sync the user's ssh command is looked up once for all its remote runs, and not at
// all where the remote is a path on this machine or an http(s) URL: no ssh runs there (but
// through a URL rewrite of the user's, which keeps the user's own ssh settings), and the
// transport is left as the user set it. A URL of another kind may reach ssh through the user's
// URL rewrites.
TEST_F(RunGitEnvTest, OneLookupPerSyncAndNoneForALocalRemote) {
    const std::string batch = "GIT_SSH_COMMAND=ssh -o BatchMode=yes";
    const std::string unset = "GIT_SSH_COMMAND unset";
    const struct {
        const char* name;
        std::optional<std::string> url;
        std::size_t lookups;
        std::string ssh_command;
    } cases[] = {
        {"ssh URL", "ssh://git@example.invalid/agents.git", 1, batch},
        {"scp-like ssh", "git@example.invalid:agents.git", 1, batch},
        {"git protocol", "git://example.invalid/agents.git", 1, batch},
        {"https", "https://example.invalid/agents.git", 0, unset},
        {"http", "http://example.invalid/agents.git", 0, unset},
        {"not known", std::nullopt, 1, batch},
        {"local path", "/srv/remotes/agents.git", 0, unset},
        {"relative path", "../agents.git", 0, unset},
        {"file URL", "file:///srv/remotes/agents.git", 0, unset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(log_, "");
        {
            const SettledRemoteTransport transport(repo_, c.url, 10s);
            EXPECT_EQ(child_env({"-C", repo(), "push", "origin", "a-quill"}),
                      plus(kNoPrompt, c.ssh_command));
            EXPECT_EQ(child_env({"-C", repo(), "fetch", "origin", "a-quill"}),
                      plus(kNoPrompt, c.ssh_command));
            EXPECT_EQ(child_env({"-C", repo(), "push", "origin", "a-quill"}),
                      plus(kNoPrompt, c.ssh_command));
        }
        const std::vector<std::string> runs = logged_runs();
        EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                                [](const std::string& run) {
                                    return run.find("config --get-regexp") != std::string::npos;
                                }),
                  static_cast<std::ptrdiff_t>(c.lookups))
            << ::testing::PrintToString(runs);
    }
    // Past the sync, a run looks up for itself again.
    write_text(log_, "");
    EXPECT_EQ(child_env({"-C", repo(), "push", "origin", "a-quill"}), plus(kNoPrompt, batch));
    EXPECT_EQ(logged_runs().size(), 2u);
}

// The lookup is git's work for the run, so it counts against the run's limit: a configuration read
// that hangs cannot stretch a run past the limit its caller chose.
TEST(RunGitEnvLimitTest, TheConfigurationLookupSharesTheRunsLimit) {
    TestHome home;
    ScopedEnv ssh_command("GIT_SSH_COMMAND", std::nullopt);
    ScopedEnv ssh("GIT_SSH", std::nullopt);
    FakeGit git({{"config", {"sleep", "30000"}}, {"", {"exit", "0"}}});
    const auto limit = 400ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_git({.args = {"fetch", "origin"}, .limit = limit});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, std::unexpected(GitError{TimedOut{}}));
    EXPECT_LT(elapsed, limit + 2s);
}

// Every variable git itself says selects a repository is among those the library's runs drop,
// with the others that select configuration, discovery, identity and language.
TEST(OwnRunEnvTest, DropsWhatGitListsAsSelectingARepository) {
    const auto listed = run_git({.args = {"rev-parse", "--local-env-vars"}, .limit = 10s});
    ASSERT_TRUE(listed.has_value());
    const std::vector<std::string>& dropped = dropped_caller_variables();
    for (std::string_view name : base::split(*listed, '\n')) {
        EXPECT_TRUE(platform::is_removed_name(base::trim(name), dropped)) << name;
    }
    for (std::string_view name :
         {"GIT_NAMESPACE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_7",
          "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_AUTHOR_NAME",
          "GIT_COMMITTER_DATE", "LANGUAGE"}) {
        EXPECT_TRUE(platform::is_removed_name(name, dropped)) << name;
    }
    for (std::string_view kept :
         {"PATH", "HOME", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_SSL_CAINFO", "GIT_HTTP_USER_AGENT",
          "GIT_PROXY_COMMAND", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_EXEC_PATH",
          "GIT_TRACE2_EVENT", "SSH_AUTH_SOCK"}) {
        EXPECT_FALSE(platform::is_removed_name(kept, dropped)) << kept;
    }
}

// A caller whose git speaks German, and whose GIT_DIR names another repository: the library's
// run still speaks English and acts where it was sent.
TEST(OwnRunEnvTest, RunsSpeakEnglishAndIgnoreTheCallersRepository) {
    TestHome home;
    const GermanCaller german;
    const ScopedEnv git_dir("GIT_DIR", (home.root() / "elsewhere").string());
    const auto failed =
        run_git({.args = {"-C", (home.root() / "absent").string(), "status"}, .limit = 10s});
    ASSERT_FALSE(failed.has_value());
    const auto* exit = std::get_if<NonZeroExit>(&failed.error());
    ASSERT_NE(exit, nullptr);
    EXPECT_TRUE(exit->stderr_text.starts_with("fatal: cannot change to")) << exit->stderr_text;

    const fs::path bare = home.root() / "bare.git";
    scenario::init_bare_remote(bare);
    const auto found = run_git({.place = Place::Bare,
                                .dir = bare,
                                .args = {"rev-parse", "--absolute-git-dir"},
                                .limit = 10s});
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(*found), bare));
}

TEST(OwnRunEnvTest, TheRepositoryIsNamedAsGitFindsItInItsDirectory) {
    TempDir dir;
    const fs::path bare = dir.path() / "seed";
    const fs::path worktree = dir.path() / "agents" / "quill";
    fs::create_directories(bare);
    fs::create_directories(worktree);
    write_text(worktree / ".git", "gitdir: ../../seed/worktrees/quill\n");
    const auto text = [](const fs::path& path) { return platform::path_to_os_text(path); };
    EXPECT_EQ(repository_at(bare), (EnvPairs{{"GIT_DIR", text(bare)}}));
    EXPECT_EQ(repository_at(worktree),
              (EnvPairs{{"GIT_DIR", text(worktree / ".git")}, {"GIT_WORK_TREE", text(worktree)}}));
    // "-C" changes git's directory before it reads the variables: a relative path is made whole.
    const fs::path relative = worktree.lexically_relative(fs::current_path());
    if (!relative.empty() && !relative.is_absolute()) {
        const EnvPairs named = repository_at(relative);
        ASSERT_EQ(named.size(), 2u);
        EXPECT_TRUE(platform::path_from_utf8(named[0].second).is_absolute());
        EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(named[0].second), worktree / ".git"));
    }
}

}  // namespace
}  // namespace orv::git
