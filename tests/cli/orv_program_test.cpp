// The `orv` program as people and scripts run it: a child process against a home of its own and a
// bare remote on disk, judged by its exit status and what it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/cli/words.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/locks.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "common/sync_fixtures.hpp"
#include "program_run.hpp"
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/process_probe.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orv::testing::bash_completion_file;
using orv::testing::cli_program;
using orv::testing::git_out;
using orv::testing::gone_within;
using orv::testing::holds;
using orv::testing::lines_of;
using orv::testing::man_page_file;
using orv::testing::NoGitOnPath;
using orv::testing::read_pid_file;
using orv::testing::read_text;
using orv::testing::TestHome;
using orv::testing::wait_for_pid_file;
using orv::testing::write_script;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

using testing::Env;
using testing::orv;
using testing::ProgramRun;

#ifndef _WIN32
ProgramRun finished_run(const std::expected<platform::Finished, platform::RunFailure>& finished,
                        std::string_view what) {
    EXPECT_TRUE(finished.has_value()) << "cannot run " << what;
    if (!finished) {
        return {};
    }
    EXPECT_FALSE(finished->status.by_signal) << "ended by signal " << finished->status.code;
    return {finished->status.code, finished->out, finished->err};
}

// A shell command line, with "$ORV" naming the program: for a redirection or a terminal of its
// own.
ProgramRun shell(const std::string& command) {
    platform::LaunchSpec launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", command};
    launch.extra_env = {{"ORV", cli_program()}};
    return finished_run(platform::run_to_end(launch), command);
}
#endif

// The program runs in the directory the test process is in: moved there for one scope.
class ScopedCurrentDirectory {
  public:
    explicit ScopedCurrentDirectory(const fs::path& dir) : old_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedCurrentDirectory() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

  private:
    fs::path old_;
};

// The line of `orv status` that begins with "sync:  ", without that label.
std::string sync_line(const std::string& status) {
    constexpr std::string_view kLabel = "\nsync:  ";
    const std::size_t start = status.find(kLabel);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t from = start + kLabel.size();
    return status.substr(from, status.find('\n', from) - from);
}

class OrvProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { scenario::init_bare_remote(remote_); }

    std::string url() const { return platform::path_to_utf8_lossy(remote_); }
    std::string home() const { return platform::path_to_utf8_lossy(home_.home()); }
    fs::path worktree(const std::string& id = "quill") const {
        return home_.home() / "psyches" / "tracked" / "agents" / id;
    }
    void add(const std::string& id = "quill") {
        const ProgramRun added = orv({"agent", "add", id});
        ASSERT_EQ(added.code, 0) << added.err;
    }
    ProgramRun commit(const std::string& file, const std::string& message,
                      std::vector<std::string> more = {}) {
        write_text(worktree() / file, message + "\n");
        std::vector<std::string> args = {"commit", "quill", file, "-m", message};
        args.insert(args.end(), more.begin(), more.end());
        return orv(args);
    }
    void save(const SyncSettings& settings) {
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    }
    std::string branches() const {
        return git_out(home_.home() / "psyches" / "tracked" / "seed",
                       {"for-each-ref", "--format=%(refname)", "refs/heads/"});
    }

    TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

TEST_F(OrvProgramTest, UsageErrorsExitWithTwoAndHelpSaysWhatToType) {
    const std::vector<std::vector<std::string>> usage_errors = {
        {"status", "--nope"},
        {"status", "quill", "bob"},
        {"sync", "enable"},
        {"sync", "enable", ""},
        {"commit", "quill", "-m", "no paths"},
        {"commit", "quill", "notes.md"},
        {"restore", "quill", "notes.md"},
    };
    for (const auto& args : usage_errors) {
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args) << run.err;
        EXPECT_FALSE(run.err.empty()) << ::testing::PrintToString(args);
    }

    // `orv sync` alone says how the sync stands.
    const ProgramRun sync_alone = orv({"sync"});
    EXPECT_EQ(sync_alone.code, 0) << sync_alone.err;
    EXPECT_EQ(sync_alone.out, "sync off: never set up (`orv sync enable URL` turns it on)\n");

    // Bare `orv` shows what there is to type; a typo names what was meant.
    const ProgramRun bare = orv({});
    EXPECT_EQ(bare.code, 2);
    EXPECT_TRUE(holds(bare.out, "Usage: orv")) << bare.out;
    struct Typo {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Typo> typos = {
        {{"stauts"}, "orv: 'stauts' is not an `orv` command; did you mean `orv status`?\n"},
        {{"--home", "h", "comit", "quill"},
         "orv: 'comit' is not an `orv` command; did you mean `orv commit`?\n"},
        {{"sync", "enabel", "x"},
         "orv: 'enabel' is not an `orv sync` command; did you mean `orv sync enable`?\n"},
        {{"frobnicate"}, "orv: 'frobnicate' is not an `orv` command\n"},
    };
    for (const Typo& typo : typos) {
        const ProgramRun run = orv(typo.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_TRUE(run.err.starts_with(typo.message)) << run.err;
    }

    // Help fits the terminal's width, tells the exit codes, and has an example for each command.
    const ProgramRun help = orv({"--help"}, {{"COLUMNS", "60"}});
    EXPECT_EQ(help.code, 0);
    for (const std::string& line : lines_of(help.out)) {
        EXPECT_LE(line.size(), 60u) << line;
    }
    for (std::string_view expected : {"agent", "status", "sync", "commit", "log", "restore", "path",
                                      "repair", "3 committed, but not synced", "--home DIR"}) {
        EXPECT_TRUE(holds(help.out, expected)) << expected << "\n" << help.out;
    }
    const ProgramRun all = orv({"--help-all"});
    EXPECT_EQ(all.code, 0);
    for (std::string_view example :
         {"  orv agent add quill", "  orv status quill", "  orv sync now quill",
          "  orv commit quill notes.md -m", "  orv log quill notes.md",
          "  orv restore quill notes.md --at", "  cd \"$(orv path quill)\"", "  orv repair",
          "  orv sync disable", "  orv agent list"}) {
        EXPECT_TRUE(holds(all.out, example)) << example;
    }
}

// A typo never creates anything: no worktree, no branch, nothing pushed.
TEST_F(OrvProgramTest, EveryCommandRefusesAnUnknownAgentAndChangesNothing) {
    add("quill");
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"commit", "nobody", "notes.md", "-m", "typo"},
        {"sync", "now", "nobody"},
        {"status", "nobody"},
        {"log", "nobody"},
        {"restore", "nobody", "notes.md", "--at", "HEAD"},
        {"path", "nobody"},
    };
    for (const auto& args : commands) {
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, "orv: no agent nobody (agents: quill)\n")
            << ::testing::PrintToString(args);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(fs::exists(worktree("nobody")));
    EXPECT_EQ(branches(), "refs/heads/a-quill\nrefs/heads/main");
    EXPECT_EQ(git_out(remote_, {"for-each-ref", "--format=%(refname)"}), "");

    const ProgramRun again = orv({"agent", "add", "quill"});
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.out.starts_with("agent quill exists already: ")) << again.out;
    EXPECT_EQ(orv({"agent", "list"}).out, "quill\n");
    EXPECT_EQ(orv({"path", "quill"}).out, platform::path_to_utf8_lossy(worktree()) + "\n");
}

// `status` only reads: a home that is not there (a mistyped ORV_HOME) stays not there.
TEST_F(OrvProgramTest, StatusOfAMissingHomeCreatesNothing) {
    const ProgramRun run = orv({"status"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "home:  " + home() +
                           "\n       nothing here yet: `orv agent add ID` creates the home and "
                           "an agent\n");
    const ProgramRun json = orv({"status", "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out)["home_exists"], false);
    const std::string elsewhere = platform::path_to_utf8_lossy(home_.root() / "typo");
    EXPECT_EQ(orv({"--home", elsewhere, "status"}).code, 0);
    EXPECT_EQ(orv({"agent", "list"}).out, "");
    EXPECT_FALSE(fs::exists(home_.home()));
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(OrvProgramTest, SyncStateInWordsForEveryStoredState) {
    add();
    SyncSettings declined;
    declined.state = SyncState::Declined;
    declined.remote_url = "/srv/remote.git";

    SyncSettings backing_off;
    backing_off.state = SyncState::Enabled;
    backing_off.remote_url = "/srv/remote.git";
    backing_off.consecutive_failures = 3;
    backing_off.last_failure_ts = git::format_rfc3339(std::chrono::system_clock::now() - 270s);
    backing_off.last_failure_reason = "timeout";
    // An hour ahead: within the longest back-off (a retry time beyond it is due at once).
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    backing_off.next_retry_after_ts = git::format_rfc3339(now + 1h);
    const std::string retry_at = clock_words(*backing_off.next_retry_after_ts, Clock{now, 0s});

    SyncSettings failing;
    failing.state = SyncState::Failing;
    failing.remote_url = "/srv/remote.git";
    failing.last_failure_ts = "2020-01-01T00:00:00Z";
    failing.last_failure_reason = "remote-404";

    struct Case {
        std::string name;
        SyncSettings settings;
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"declined", declined, "off: disabled (`orv sync enable /srv/remote.git` turns it back on)",
         ""},
        {"backing off", backing_off,
         "on, to /srv/remote.git; the last 3 syncs failed (4 min ago): the remote did not answer "
         "in time.",
         "Retried with the next commit after " + retry_at + ", or now by `orv sync now`."},
        {"failing", failing, "stopped ",
         " days ago (2020-01-01 00:00): the remote repository is gone (the server says it does "
         "not exist). If it moved, run `orv sync enable NEW-URL` with the new URL; once it exists "
         "again, `orv sync enable /srv/remote.git`. Nothing is synced until then."},
    };
    for (const Case& c : cases) {
        save(c.settings);
        const ProgramRun run = orv({"status"}, {{"TZ", "UTC"}});
        ASSERT_EQ(run.code, 0) << c.name << run.err;
        const std::string line = sync_line(run.out);
        EXPECT_TRUE(line.starts_with(c.start)) << c.name << "\n" << line;
        EXPECT_TRUE(line.ends_with(c.end)) << c.name << "\n" << line;
        EXPECT_TRUE(holds(run.out, "\n1 agent:\n  quill  no commit yet")) << run.out;
    }
}

TEST_F(OrvProgramTest, EnableCommitAndStatusAgainstARealRemote) {
    add();
    const ProgramRun enabled = orv({"sync", "enable", url()});
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "sync on, to " + url() + "\n");
    // Nothing has been pushed yet, and status says so.
    EXPECT_EQ(
        sync_line(orv({"status"}).out),
        "on, to " + url() + "; nothing pushed yet (the next commit or `orv sync now` pushes)");

    const ProgramRun committed = commit("notes.md", "first notes");
    ASSERT_EQ(committed.code, 0) << committed.err;
    const std::string id = git_out(worktree(), {"rev-parse", "HEAD"});
    EXPECT_EQ(committed.out,
              "committed " + id.substr(0, 7) + " to quill\npushed to " + url() + "\n");
    EXPECT_TRUE(holds(scenario::remote_log(remote_, "a-quill"), "first notes"));

    write_text(worktree() / "draft.md", "not yet\n");
    const ProgramRun status = orv({"status"});
    EXPECT_EQ(sync_line(status.out), "on, to " + url() + "; last push ok");
    EXPECT_TRUE(holds(status.out, "  quill  last commit 0 s ago: first notes; pushed\n") ||
                holds(status.out, "  quill  last commit 1 s ago: first notes; pushed\n"))
        << status.out;
    const ProgramRun detail = orv({"status", "quill"});
    ASSERT_EQ(detail.code, 0) << detail.err;
    for (std::string_view expected :
         {"\nagent quill\n", "  branch:       a-quill\n", ": first notes\n",
          "  changes:      0 uncommitted, 1 untracked\n",
          "  remote:       up to date with origin/a-quill\n"}) {
        EXPECT_TRUE(holds(detail.out, expected)) << expected << "\n" << detail.out;
    }
    // The same report, but for the age, which may have moved on by a second meanwhile.
    const auto without_age = [](const std::string& text) {
        return std::regex_replace(text, std::regex("[0-9]+ s ago"), "N s ago");
    };
    EXPECT_EQ(without_age(orv({"status", "-v"}).out), without_age(detail.out));

    // Quiet: only errors. Nothing to commit is no failure.
    write_text(worktree() / "notes.md", "second\n");
    const ProgramRun quiet = orv({"-q", "commit", "quill", "notes.md", "-m", "second"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    const ProgramRun nothing = orv({"commit", "quill", "notes.md", "-m", "again"});
    EXPECT_EQ(nothing.code, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "nothing to commit for quill\n");
    EXPECT_EQ(nothing.err, "");

    const ProgramRun disabled = orv({"sync", "disable"});
    ASSERT_EQ(disabled.code, 0) << disabled.err;
    EXPECT_EQ(disabled.out,
              "sync off: disabled (`orv sync enable " + url() + "` turns it back on)\n");
}

// Another machine changed the line the agent changes: the commit says that the agent's side won
// and where the remote's is, with the step that takes it; the id printed is the one on the
// branch after the sync; status and JSON carry the same decision, and the step works.
TEST_F(OrvProgramTest, ACommitOverTheRemotesSaysWhatThePolicyDecided) {
    add();
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    write_text(worktree() / "notes.md", "a\nb\nc\n");
    ASSERT_EQ(orv({"commit", "quill", "notes.md", "-m", "notes"}).code, 0);
    const fs::path other = home_.root() / "other";
    ASSERT_TRUE(orv::testing::git_ok(home_.root(), {"clone", "-q", "-b", "a-quill", url(),
                                                    platform::path_to_utf8_lossy(other)}));
    const auto push_from_other = [&](const std::string& file, const std::string& text) {
        ASSERT_TRUE(orv::testing::git_ok(
            other,
            orv::testing::with_test_identity({"pull", "-q", "--no-rebase", "origin", "a-quill"})));
        write_text(other / file, text);
        ASSERT_TRUE(orv::testing::git_ok(other, {"add", "-A"}));
        ASSERT_TRUE(orv::testing::git_ok(
            other, orv::testing::with_test_identity({"commit", "-q", "-m", "elsewhere"})));
        ASSERT_TRUE(orv::testing::git_ok(other, {"push", "-q", "origin", "a-quill"}));
    };
    ASSERT_NO_FATAL_FAILURE(push_from_other("notes.md", "a\nb, elsewhere\nc\n"));
    const std::string theirs = git_out(other, {"rev-parse", "--short=7", "HEAD"});
    write_text(worktree() / "notes.md", "a\nb, quill\nc\n");

    const ProgramRun committed = orv({"commit", "quill", "notes.md", "-m", "mine"});

    ASSERT_EQ(committed.code, 0) << committed.err;
    const std::string head = git_out(worktree(), {"rev-parse", "HEAD"});
    EXPECT_EQ(committed.out,
              "committed " + head.substr(0, 7) + " to quill\n" +
                  "quill: brought in 1 commit from the remote; where both changed the same lines "
                  "of notes.md, quill's were kept, and the remote's are in " +
                  theirs + " (`orv restore quill notes.md --at " + theirs +
                  "` takes the remote's version).\npushed to " + url() + "\n");
    EXPECT_TRUE(
        holds(orv({"status"}).out, "the last sync kept the agent's side over the remote's"));
    const auto status = nlohmann::json::parse(orv({"status", "--json"}).out);
    const auto& told = status["agents"][0]["last_replay"];
    EXPECT_EQ(told["agent_won"], nlohmann::json::array({"notes.md"}));
    EXPECT_EQ(told["remote_commit"].get<std::string>().substr(0, 7), theirs);
    EXPECT_EQ(told["head"], head);
    EXPECT_EQ(status["agents"][0]["unfinished"], nlohmann::json::array());

    ASSERT_EQ(orv({"restore", "quill", "notes.md", "--at", theirs}).code, 0);
    EXPECT_EQ(read_text(worktree() / "notes.md"), "a\nb, elsewhere\nc\n");

    // A commit brought in without a conflict: the JSON form, its id the branch's.
    ASSERT_NO_FATAL_FAILURE(push_from_other("other.md", "other\n"));
    write_text(worktree() / "more.md", "more\n");
    const ProgramRun as_json = orv({"commit", "quill", "more.md", "-m", "more", "--json"});
    ASSERT_EQ(as_json.code, 0) << as_json.err;
    const auto json = nlohmann::json::parse(as_json.out);
    EXPECT_EQ(json["commit"], git_out(worktree(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(json["sync"]["outcome"], "pushed");
    EXPECT_EQ(json["sync"]["replay"]["brought_in_count"], 1);
    EXPECT_EQ(json["sync"]["replay"]["agent_won"], nlohmann::json::array());
    EXPECT_EQ(read_text(worktree() / "other.md"), "other\n");
}

// A script can tell that the data did not leave the machine: exit 3, and the reason in JSON.
TEST_F(OrvProgramTest, ACommitWhoseSyncFailedExitsThreeAndSaysWhatToDo) {
    add();
    const std::string gone = platform::path_to_utf8_lossy(home_.root() / "gone.git");
    // git names a path with forward slashes on Windows.
    std::string gone_in_git = gone;
    std::replace(gone_in_git.begin(), gone_in_git.end(), '\\', '/');
    // A remote that was there when sync was enabled, and is gone since.
    scenario::init_bare_remote(home_.root() / "gone.git");
    ASSERT_EQ(orv({"sync", "enable", gone}).code, 0);
    orv::testing::remove_tree(home_.root() / "gone.git");

    const ProgramRun failed = commit("notes.md", "notes", {"--json"});
    EXPECT_EQ(failed.code, 3) << failed.err;
    const auto json = nlohmann::json::parse(failed.out);
    EXPECT_EQ(json["schema"], 1);
    EXPECT_EQ(json["commit"], git_out(worktree(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(json["sync"]["outcome"], "failed");
    EXPECT_TRUE(json["sync"]["reason"].get<std::string>().starts_with(
        "nonzero: fatal: '" + gone_in_git + "' does not appear to be a git repository"));

    // The next commit falls in the back-off window: nothing runs, and the words say when it will.
    const ProgramRun held = commit("notes.md", "more notes", {});
    EXPECT_EQ(held.code, 3);
    EXPECT_TRUE(
        held.err.starts_with("orv: committed, but not synced yet: an earlier sync failed; "
                             "retried with the next commit after "))
        << held.err;
    const std::string line = sync_line(orv({"status"}).out);
    EXPECT_TRUE(line.starts_with("on, to " + gone + "; the last sync failed (")) << line;
    EXPECT_TRUE(holds(line, "): there is no git repository at " + gone +
                                ". Check the URL; if the remote moved, run `orv sync enable "
                                "NEW-URL`. Retried with the next commit after "))
        << line;
    EXPECT_FALSE(holds(line, "nonzero")) << line;

    // A sync now runs at once, fails and is counted; once the remote exists it pushes.
    const ProgramRun now = orv({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_EQ(now.err, "orv: quill: not synced: there is no git repository at " + gone +
                           ". Check the URL; if the remote moved, run `orv sync enable "
                           "NEW-URL`.\n");
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 2u);
    const ProgramRun verbose = orv({"sync", "now", "-v"});
    EXPECT_TRUE(holds(verbose.err, "\ngit said:\nfatal: '" + gone_in_git + "'")) << verbose.err;

    scenario::init_bare_remote(home_.root() / "gone.git");
    const ProgramRun recovered = orv({"sync", "now", "quill", "--json"});
    EXPECT_EQ(recovered.code, 0) << recovered.err;
    const auto synced = nlohmann::json::parse(recovered.out);
    EXPECT_EQ(synced["schema"], 1);
    EXPECT_EQ(synced["agents"][0]["agent"], "quill");
    EXPECT_EQ(synced["agents"][0]["outcome"], "pushed");
    EXPECT_TRUE(holds(scenario::remote_log(home_.root() / "gone.git", "a-quill"), "more notes"));

    // A retry time that names no instant is due: the commit syncs, as the sync itself would.
    owlery::SyncSettings garbled = owlery::load_sync_settings();
    garbled.next_retry_after_ts = "tomorrow";
    ASSERT_TRUE(owlery::save_sync_settings(garbled).has_value());
    const ProgramRun due = commit("notes.md", "notes of tomorrow", {});
    EXPECT_EQ(due.code, 0) << due.err;
    EXPECT_TRUE(
        holds(scenario::remote_log(home_.root() / "gone.git", "a-quill"), "notes of tomorrow"));
}

// git resolves a relative remote path inside each worktree: it is stored as an absolute path.
TEST_F(OrvProgramTest, ARelativeRemotePathIsStoredAbsolute) {
    add();
    ProgramRun enabled;
    {
        ScopedCurrentDirectory in_root(home_.root());
        enabled = orv({"sync", "enable", "./remote.git/"});
    }
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "sync on, to " + url() + "\n");
    EXPECT_EQ(owlery::load_sync_settings().remote_url, url());
    EXPECT_EQ(commit("notes.md", "notes").code, 0);
    EXPECT_TRUE(holds(scenario::remote_log(remote_, "a-quill"), "notes"));
}

// Paths and ids outside ASCII reach the program as they were typed and come back as UTF-8 (on
// Windows the arguments arrive as UTF-16, and the ANSI code page would turn them into "?").
TEST_F(OrvProgramTest, TextOutsideAsciiGoesInAndComesOutIntact) {
    const std::string elsewhere =
        platform::path_to_utf8_lossy(home_.root() / platform::path_from_utf8("h\u00E9me \u4E2D"));
    const ProgramRun status = orv({"--home", elsewhere, "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("home:  " + elsewhere + "\n")) << status.out;

    const ProgramRun refused = orv({"agent", "add", "q\u00FCill"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "orv: invalid id: q\u00FCill (must match [A-Za-z0-9_-]+)\n");
}

// A password typed into a URL is stored (the sync needs it) but never shown, and the person is
// pointed to a credential helper.
TEST_F(OrvProgramTest, APasswordInTheUrlIsNeverPrinted) {
    add();
    // An absolute path on this system, which is stored as typed.
    const auto elsewhere_url = [this] {
        return platform::path_to_utf8_lossy(home_.root() / "elsewhere.git");
    };
    scenario::init_bare_remote(home_.root() / "elsewhere.git");
    // Nothing listens on port 1: the push fails at once, and git's words name the URL.
    const std::string secret_url = "http://bob:hunter2@127.0.0.1:1/notes.git";
    const std::vector<ProgramRun> runs = {
        orv({"sync", "enable", secret_url}),
        commit("notes.md", "notes"),
        orv({"sync", "now", "-v"}),
        orv({"status"}),
        orv({"status", "quill", "--json"}),
        orv({"commit", "quill", "notes.md", "-m", "x", "--json"}),
        orv({"sync", "enable", elsewhere_url()}),
    };
    for (const ProgramRun& run : runs) {
        EXPECT_FALSE(holds(run.out + run.err, "hunter2")) << run.out << run.err;
    }
    EXPECT_EQ(runs[0].out, "sync on, to http://127.0.0.1:1/notes.git\n");
    EXPECT_TRUE(holds(runs[0].err, "orv: warning: the URL holds a password")) << runs[0].err;
    EXPECT_TRUE(holds(runs[0].err, "credential helper")) << runs[0].err;
    EXPECT_EQ(runs[1].code, 3);
    EXPECT_EQ(runs[6].out, "sync on, to " + elsewhere_url() +
                               "\norigin moved from http://127.0.0.1:1/notes.git\n");
}

TEST_F(OrvProgramTest, WithoutGitOneSentenceAndExitOne) {
    add();
    NoGitOnPath no_git;
    const std::string expected =
        "orv: git cannot be started: install git, or put it on PATH (orv keeps every agent's "
        "files in a git repository)\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                                 {"commit", "quill", "notes.md", "-m", "x"},
                                                 {"log", "quill"},
                                                 {"repair"},
                                                 {"agent", "add", "bob"}}) {
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, expected) << ::testing::PrintToString(args);
    }
}

// The git commands of the runs recorded, sorted: each run's first word after its options.
std::vector<std::string> commands_of(const orv::testing::LoggingGit& git) {
    std::vector<std::string> commands;
    for (const std::string& run : git.commands()) {
        std::istringstream words(run);
        std::string word;
        while (words >> word && word.starts_with("-")) {
            if (word == "-C") {
                words >> word;
            }
        }
        commands.push_back(word);
    }
    std::sort(commands.begin(), commands.end());
    return commands;
}

// A commit runs the commit's own git (add, commit) and the stamp's two queries about the project
// it is typed in (log, rev-parse), and a status reads the refs in one run: neither asks git
// whether it can start, lists the agents through git to find the one named, or asks git for the
// id it has just written.
TEST_F(OrvProgramTest, CommitAndStatusRunNoGitBeyondTheirOwn) {
    add();
    ASSERT_EQ(commit("notes.md", "first").code, 0);
    const fs::path project = home_.root() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(orv::testing::git_ok(project, {"init", "-q", "-b", "main"}));
    ASSERT_TRUE(orv::testing::git_ok(
        project, orv::testing::with_test_identity({"commit", "-q", "--allow-empty", "-m", "p"})));
    const ScopedCurrentDirectory in_project(project);
    orv::testing::LoggingGit git;

    const ProgramRun committed = commit("notes.md", "second");
    ASSERT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(commands_of(git), (std::vector<std::string>{"add", "commit", "log", "rev-parse"}));
    // The id printed is the one git wrote.
    EXPECT_TRUE(committed.out.starts_with(
        "committed " + git_out(worktree(), {"rev-parse", "--short=7", "HEAD"}) + " to quill"))
        << committed.out;

    git.clear();
    const ProgramRun status = orv({"status"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(commands_of(git), (std::vector<std::string>{"for-each-ref"}));
}

TEST_F(OrvProgramTest, LogAndRestoreBringAFileBackAsANewCommit) {
    add();
    ASSERT_EQ(commit("notes.md", "version one").code, 0);
    const std::string one = git_out(worktree(), {"rev-parse", "--short", "HEAD"});
    ASSERT_EQ(commit("notes.md", "version two").code, 0);
    ASSERT_EQ(commit("other.md", "other file").code, 0);

    const ProgramRun log = orv({"log", "quill", "notes.md"});
    ASSERT_EQ(log.code, 0) << log.err;
    const std::vector<std::string> lines = lines_of(log.out);
    ASSERT_EQ(lines.size(), 2u) << log.out;
    // The short id, the date, the subject, and the project the commit was made in.
    EXPECT_TRUE(holds(lines[0], "  version two  (in ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(one + "  ")) << lines[1];
    EXPECT_EQ(lines_of(orv({"log", "quill"}).out).size(), 3u);
    EXPECT_EQ(
        nlohmann::json::parse(orv({"log", "quill", "-n", "1", "--json"}).out)["commits"].size(),
        1u);

    // Changes nobody committed are not overwritten unless asked.
    write_text(worktree() / "notes.md", "unsaved\n");
    const ProgramRun refused = orv({"restore", "quill", "notes.md", "--at", one});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(holds(refused.err, "notes.md has changes nobody committed")) << refused.err;
    EXPECT_TRUE(holds(refused.err, "--force")) << refused.err;
    EXPECT_EQ(read_text(worktree() / "notes.md"), "unsaved\n");

    const ProgramRun restored = orv({"restore", "quill", "notes.md", "--at", one, "--force"});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_TRUE(restored.out.starts_with("restored notes.md from " + one + " as ")) << restored.out;
    EXPECT_EQ(read_text(worktree() / "notes.md"), "version one\n");
    EXPECT_EQ(git_out(worktree(), {"log", "-1", "--format=%s"}), "restore notes.md from " + one);
    EXPECT_EQ(git_out(worktree(), {"status", "--porcelain"}), "");
    const ProgramRun again = orv({"restore", "quill", "notes.md", "--at", one});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "notes.md is already as it was at " + one + "; nothing to commit\n");
    // History is never rewritten: every earlier commit is still there.
    EXPECT_EQ(lines_of(orv({"log", "quill"}).out).size(), 4u);

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Refusal> refusals = {
        {{"restore", "quill", "notes.md", "--at", "deadbeef"},
         "orv: no commit deadbeef (`orv log quill notes.md` lists the commits that changed it)\n"},
        {{"restore", "quill", "missing.md", "--at", one},
         "orv: missing.md did not exist at " + one + "\n"},
        {{"restore", "quill", "notes.md", "--at", "--help=x"},
         "orv: no commit --help=x (`orv log quill notes.md` lists the commits that changed it)\n"},
    };
    for (const Refusal& refusal : refusals) {
        const ProgramRun run = orv(refusal.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, refusal.err);
    }
}

TEST_F(OrvProgramTest, JsonStatusParsesBackWithItsStableMembers) {
    add();
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    ASSERT_EQ(commit("notes.md", "first notes").code, 0);
    write_text(worktree() / "draft.md", "not yet\n");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--json", "-v"}, {"status", "quill", "--json"}}) {
        const ProgramRun run = orv(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto json = nlohmann::json::parse(run.out);
        EXPECT_EQ(json["schema"], 1);
        EXPECT_EQ(json["home"], home());
        EXPECT_EQ(json["home_exists"], true);
        EXPECT_EQ(json["sync"]["state"], "enabled");
        EXPECT_EQ(json["sync"]["remote_url"], url());
        EXPECT_EQ(json["sync"]["consecutive_failures"], 0);
        EXPECT_TRUE(json["sync"]["last_failure_reason"].is_null());
        EXPECT_EQ(json["sync"]["summary"], "on, to " + url() + "; last push ok");
        ASSERT_EQ(json["agents"].size(), 1u);
        const auto& agent = json["agents"][0];
        EXPECT_EQ(agent["id"], "quill");
        EXPECT_TRUE(agent["has_worktree"].get<bool>());
        EXPECT_EQ(agent["branch"], "a-quill");
        EXPECT_EQ(agent["last_commit"]["subject"], "first notes");
        EXPECT_EQ(agent["last_commit"]["commit"], git_out(worktree(), {"rev-parse", "HEAD"}));
        EXPECT_TRUE(
            git::parse_rfc3339(agent["last_commit"]["time"].get<std::string>()).has_value());
        EXPECT_EQ(agent["uncommitted"], 0);
        EXPECT_EQ(agent["untracked"], 1);
        EXPECT_EQ(agent["remote"]["ahead"], 0);
        EXPECT_EQ(agent["remote"]["behind"], 0);
        EXPECT_TRUE(agent["stash"].is_array() && agent["stash"].empty());
        EXPECT_TRUE(agent["problems"].is_array() && agent["problems"].empty());
    }
    // Without -v, one pass over the refs: the worktree's files are not counted.
    const auto overview = nlohmann::json::parse(orv({"status", "--json"}).out);
    EXPECT_TRUE(overview["agents"][0]["untracked"].is_null());
}

TEST_F(OrvProgramTest, RepairReportsWhatItDid) {
    const ProgramRun fresh = orv({"repair"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_EQ(fresh.out,
              "repository: created " +
                  platform::path_to_utf8_lossy(home_.home() / "psyches" / "tracked" / "seed") +
                  "\n"
                  "no agents\n");

    add();
    ASSERT_EQ(commit("notes.md", "notes").code, 0);
    fs::remove_all(worktree());
    const ProgramRun again = orv({"repair", "--json"});
    EXPECT_EQ(again.code, 0) << again.err;
    const auto json = nlohmann::json::parse(again.out);
    EXPECT_EQ(json["schema"], 1);
    EXPECT_EQ(json["bootstrapped"], false);
    EXPECT_EQ(json["agents"][0]["id"], "quill");
    EXPECT_EQ(json["agents"][0]["worktree"], "added");
}

#ifndef _WIN32

// What goes to standard output must get there: a full disk is a failure, not silence.
TEST_F(OrvProgramTest, AFailedWriteToStandardOutputExitsOne) {
    add();
    const ProgramRun run = shell("\"$ORV\" status > /dev/full");
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.starts_with("orv: cannot write to standard output")) << run.err;
}

// On a terminal, a line says what a long step waits for and is cleared after; off a terminal,
// nothing extra. The terminal is the one `script` gives its command.
TEST_F(OrvProgramTest, OnATerminalOneLineSaysWhatItWaitsFor) {
    add();
    ASSERT_EQ(orv({"sync", "enable", url()}).code, 0);
    write_text(worktree() / "notes.md", "notes\n");
    const std::string command = "script -qec '\"$ORV\" commit quill notes.md -m notes' /dev/null";
    // Another writer holds quill for a moment.
    std::thread holder([] {
        auto held = owlery::lock_worktree(owlery::WorktreeKind::Agent, "quill", 5s);
        ASSERT_TRUE(held.has_value());
        std::this_thread::sleep_for(700ms);
    });
    std::this_thread::sleep_for(100ms);
    const ProgramRun on_terminal = shell(command);
    holder.join();
    EXPECT_EQ(on_terminal.code, 0) << on_terminal.out << on_terminal.err;
    EXPECT_TRUE(holds(on_terminal.out, "\r\x1b[Kwaiting for another writer on quill\u2026"))
        << on_terminal.out;
    EXPECT_TRUE(holds(on_terminal.out, "\r\x1b[Ksyncing quill\u2026\r\x1b[Kcommitted "))
        << on_terminal.out;

    write_text(worktree() / "notes.md", "more\n");
    const ProgramRun piped = orv({"commit", "quill", "notes.md", "-m", "more"});
    EXPECT_EQ(piped.code, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_FALSE(holds(piped.out, "\x1b")) << piped.out;
}

// Ctrl-C during a sync ends the program with 130, and with it the git it runs and everything
// that git started (here an ssh that never answers).
TEST_F(OrvProgramTest, InterruptEndsTheSyncAndEverythingItStarted) {
    add();
    const fs::path pids = home_.root() / "ssh.pids";
    const fs::path ssh = home_.root() / "ssh";
    write_script(ssh, "echo $PPID > '" + platform::path_to_utf8_lossy(pids) + ".git'\necho $$ > '" +
                          platform::path_to_utf8_lossy(pids) + "'\nexec sleep 30\n");
    ASSERT_EQ(orv({"sync", "enable", "ssh://example.invalid/notes.git"}).code, 0);

    platform::LaunchSpec launch;
    launch.program = cli_program();
    launch.args = {"sync", "now", "quill"};
    launch.extra_env = {{"GIT_SSH_COMMAND", platform::path_to_utf8_lossy(ssh)}};
    auto child = platform::start_process(launch);
    ASSERT_TRUE(child.has_value());
    const auto ssh_pid = wait_for_pid_file(pids);
    ASSERT_TRUE(ssh_pid.has_value()) << "the sync never reached ssh";
    const auto git_pid = read_pid_file(pids.string() + ".git");
    ASSERT_TRUE(git_pid.has_value());

    ::kill(static_cast<pid_t>(platform::process_id(*child)), SIGINT);
    auto finished = platform::wait_for_exit(*child);
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->status.by_signal);
    EXPECT_EQ(finished->status.code, 130);
    const bool ssh_gone = gone_within(*ssh_pid, 1s);
    const bool git_gone = gone_within(*git_pid, 1s);
    if (!ssh_gone) {
        orv::testing::kill_process(*ssh_pid);
    }
    EXPECT_TRUE(git_gone) << "git outlived the program";
    EXPECT_TRUE(ssh_gone) << "ssh outlived the program";
}

// The man page is made from the help, and the bash completion completes commands and agents.
TEST_F(OrvProgramTest, ManPageAndBashCompletion) {
    if (!man_page_file().empty()) {
        const std::string man = read_text(man_page_file());
        for (std::string_view expected :
             {".TH ORV", "orv sync enable", "orv restore", "Exit status"}) {
            EXPECT_TRUE(holds(man, expected)) << expected;
        }
    }
    add("quill");
    add("quince");
    write_text(worktree("quill") / "notes.md", "n\n");
    // Completes as bash would, after COMP_WORDS and COMP_CWORD are set for `words`.
    const fs::path script = home_.root() / "complete.sh";
    write_text(script,
               "PATH=\"$BIN:$PATH\"\n. \"$COMPLETION\"\nCOMP_WORDS=($WORDS)\n"
               "COMP_CWORD=$INDEX\n_orv\necho \"${COMPREPLY[*]}\"\n");
    const auto complete = [&](const std::string& words, int index) {
        platform::LaunchSpec launch;
        launch.program = "bash";
        launch.args = {platform::path_to_utf8_lossy(script)};
        launch.extra_env = {
            {"BIN", platform::path_to_utf8_lossy(fs::path(cli_program()).parent_path())},
            {"COMPLETION", bash_completion_file()},
            {"WORDS", words},
            {"INDEX", std::to_string(index)}};
        return finished_run(platform::run_to_end(launch), "bash").out;
    };
    EXPECT_EQ(complete("orv st", 1), "status\n");
    EXPECT_EQ(complete("orv sync e", 2), "enable\n");
    EXPECT_EQ(complete("orv commit qu", 2), "quill quince\n");
    EXPECT_EQ(complete("orv commit quill no", 3), "notes.md\n");
}

#endif  // _WIN32

}  // namespace
}  // namespace orv::cli
