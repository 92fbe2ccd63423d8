// The program's contract with scripts and with a person who mistypes: --json on every command,
// failures included, in one vocabulary; usage errors in orv's words, with the command's usage and
// exit 2; git's habits (help, -q with -v, an empty message, the sync alone).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include "common/sync_fixtures.hpp"
#include "program_run.hpp"
#include "support/files.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using orv::testing::write_text;
using testing::holds;
using testing::orv;
using testing::ProgramRun;
using testing::text_of;

// Gives each test a fresh home with one agent, quill, whose notes.md holds "one" and is committed.
// A bare remote is made beside it but not connected: sync stays unset until a test runs `orv sync
// enable`, and several expectations depend on that. The tests then run the program with a list of
// arguments and compare its exit status, its two output streams and, in places, the settings it
// stored.
class ProgramContractTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scenario::init_bare_remote(remote_);
        ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
        write_text(worktree() / "notes.md", "one\n");
        ASSERT_EQ(orv({"commit", "quill", "notes.md", "-m", "first"}).code, 0);
    }
    // Spells out the home's directory layout by hand, so a change to that layout has to be made
    // here as well.
    fs::path worktree() const { return home_.home() / "psyches" / "tracked" / "agents" / "quill"; }

    orv::testing::TestHome home_;
    // Initialized from home_, so it must stay declared after it: members are initialized in
    // declaration order.
    fs::path remote_ = home_.root() / "remote.git";
};

// Every command answers --json with one object that begins with the schema; an agent is "id"
// wherever one is named.
TEST_F(ProgramContractTest, EveryCommandSpeaksJson) {
    struct Case {
        std::vector<std::string> args;
        std::string member;  // one member the object must have
    };
    // The order matters, since all cases share one home: wren is added first and removed last, and
    // `sync now` needs the `sync enable` before it. The commit case finds notes.md unchanged since
    // SetUp, so it also shows that a commit with nothing to record exits 0 and still names its
    // agent.
    const std::vector<Case> cases = {
        {{"agent", "add", "wren"}, "id"},
        {{"agent", "list"}, "agents"},
        {{"status"}, "sync"},
        {{"status", "quill"}, "agents"},
        {{"sync"}, "sync"},
        {{"sync", "enable", text_of(remote_)}, "sync"},
        {{"sync", "now"}, "agents"},
        {{"sync", "disable"}, "sync"},
        {{"commit", "quill", "notes.md", "-m", "again"}, "id"},
        {{"log", "quill"}, "id"},
        {{"diff", "quill"}, "id"},
        {{"show", "quill", "HEAD"}, "id"},
        {{"restore", "quill", "notes.md", "--at", "HEAD"}, "id"},
        {{"path", "quill"}, "id"},
        {{"repair"}, "agents"},
        {{"help"}, "commands"},
        {{"help", "sync"}, "usage"},
        {{"agent", "remove", "wren"}, "id"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, 0) << ::testing::PrintToString(args) << run.err << run.out;
        // ordered_json keeps members in the order they were written, which the check on the first
        // key needs; plain json sorts them, and "agents" would come before "schema". The final
        // false turns a parse error into a discarded value instead of an exception.
        const auto json = nlohmann::ordered_json::parse(run.out, nullptr, false);
        // Fatal, because the checks after it read members that a discarded value does not have.
        ASSERT_FALSE(json.is_discarded()) << ::testing::PrintToString(args) << run.out;
        EXPECT_EQ(json.begin().key(), "schema") << ::testing::PrintToString(args);
        EXPECT_TRUE(json.contains(c.member)) << ::testing::PrintToString(args) << run.out;
    }
}

// The sync's words are the same in status, commit and sync now: the state as stored, the
// outcome of a sync in one set of words, and a commit with nothing to commit says what the sync
// is doing rather than "off".
TEST_F(ProgramContractTest, TheSyncsWordsAreOneVocabulary) {
    ASSERT_EQ(orv({"sync", "enable", text_of(remote_)}).code, 0);
    write_text(worktree() / "notes.md", "two\n");
    const auto committed =
        nlohmann::json::parse(orv({"commit", "quill", "notes.md", "-m", "two", "--json"}).out);
    EXPECT_EQ(committed["id"], "quill");
    EXPECT_EQ(committed["sync"]["state"], "enabled");
    EXPECT_EQ(committed["sync"]["outcome"], "pushed");
    // notes.md still holds "two" from the commit just made, so there is nothing to record:
    // "commit" is present but null, and the sync reports "skipped" while its state stays
    // "enabled".
    const auto nothing =
        nlohmann::json::parse(orv({"commit", "quill", "notes.md", "-m", "same", "--json"}).out);
    EXPECT_TRUE(nothing["commit"].is_null());
    EXPECT_EQ(nothing["sync"]["state"], "enabled");
    EXPECT_EQ(nothing["sync"]["outcome"], "skipped");
    const auto now = nlohmann::json::parse(orv({"sync", "now", "--json"}).out);
    EXPECT_EQ(now["sync"]["state"], "enabled");
    EXPECT_EQ(now["agents"][0]["id"], "quill");
    // The commit above already pushed this work, so "pushed" is also the outcome when the remote
    // has nothing left to receive.
    EXPECT_EQ(now["agents"][0]["outcome"], "pushed");
    const auto status = nlohmann::json::parse(orv({"status", "--json"}).out);
    EXPECT_EQ(status["sync"]["state"], "enabled");
    // Compares the whole object, so a member added to the sync part of one command must appear in
    // the other too.
    EXPECT_EQ(status["sync"], nlohmann::json::parse(orv({"sync", "--json"}).out)["sync"]);

    // Stopped: the state says "failing" everywhere, and a commit's outcome "stopped".
    owlery::SyncSettings failing = owlery::load_sync_settings();
    // The failure is written into the stored settings while the remote itself still works, as the
    // pushes above showed. What follows therefore tests how the program treats the recorded state,
    // not a real push error.
    failing.state = owlery::SyncState::Failing;
    failing.last_failure_reason = "remote-404";
    ASSERT_TRUE(owlery::save_sync_settings(failing).has_value());
    write_text(worktree() / "notes.md", "three\n");
    const ProgramRun stopped = orv({"commit", "quill", "notes.md", "-m", "three", "--json"});
    // The two commands report a stopped sync differently: the commit exits 3 with its usual object
    // and a "stopped" outcome, while `sync now`, which has no other work to do, exits 1 with an
    // error object.
    EXPECT_EQ(stopped.code, 3);
    const auto stopped_json = nlohmann::json::parse(stopped.out);
    EXPECT_EQ(stopped_json["sync"]["state"], "failing");
    EXPECT_EQ(stopped_json["sync"]["outcome"], "stopped");
    const ProgramRun refused = orv({"sync", "now", "--json"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"]["code"], "sync-stopped");
}

// A failure with --json is one object on standard output (nothing on standard error), and the
// exit status is the one the text form has.
TEST_F(ProgramContractTest, FailuresInJsonKeepTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error_code;
    };
    // No case here gets sync enabled, so `sync now` is refused with "sync-off". "deadbeef" is
    // well-formed hex that names no commit, and a message of one space counts as empty. Exit 2
    // goes with the code "usage"; the other codes exit 1, including "invalid-id" for a malformed
    // agent name.
    const std::vector<Case> cases = {
        {{"status", "nobody"}, 1, "unknown-agent"},
        {{"path", "bad id"}, 1, "invalid-id"},
        {{"sync", "now"}, 1, "sync-off"},
        {{"sync", "enable", text_of(home_.root() / "none.git")}, 1, "no-repository"},
        {{"restore", "quill", "notes.md", "--at", "deadbeef"}, 1, "unknown-commit"},
        {{"commit", "quill", "notes.md", "-m", " "}, 2, "usage"},
        {{"commit", "quill", "-m", "x"}, 2, "usage"},
        {{"status", "--frob"}, 2, "usage"},
        {{"stauts"}, 2, "usage"},
        {{"help", "frob"}, 2, "usage"},
        {{"-q", "-v", "status"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Goes last on the line, so the program must honor --json even when an earlier word, such
        // as --frob or the misspelled command, has already made the line invalid.
        args.push_back("--json");
        const ProgramRun run = orv(args);
        EXPECT_EQ(run.code, c.code) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, "") << ::testing::PrintToString(args);
        const auto json = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << ::testing::PrintToString(args) << run.out;
        EXPECT_EQ(json["schema"], 1);
        EXPECT_EQ(json["error"]["code"], c.error_code) << ::testing::PrintToString(args);
        EXPECT_FALSE(json["error"]["message"].get<std::string>().empty());
    }
}

// Usage errors say, in orv's words, what is missing, unknown or too much, then the command's
// usage, and exit 2; nothing of CLI11's own sentences is left.
TEST_F(ProgramContractTest, UsageErrorsInOrvsWords) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The texts are compared whole, so a change to a command's usage line must be repeated in each
    // case that quotes it. Near pairs are kept apart on purpose: leaving out -m says the option is
    // missing, while -m "" says the message is empty. `-qv` in one word is refused like the two
    // flags apart, and the usage shown is that of the command named, here status.
    const std::vector<Case> cases = {
        {{"agent"},
         "orv: `orv agent` needs a command: add, list or remove\n"
         "usage: orv agent add ID [--json]\n"
         "       orv agent list [--json]\n"
         "       orv agent remove ID [--delete-branch] [--force] [--json]\n"
         "Run `orv help agent` for more.\n"},
        {{"commit", "quill", "-m", "x"},
         "orv: `orv commit` needs PATH... (files of its worktree)\n"
         "usage: orv commit ID PATH... -m MESSAGE [--json]\n"
         "Run `orv help commit` for more.\n"},
        {{"commit", "quill", "notes.md"},
         "orv: `orv commit` needs -m MESSAGE (the commit message)\n"
         "usage: orv commit ID PATH... -m MESSAGE [--json]\n"
         "Run `orv help commit` for more.\n"},
        {{"commit", "quill", "notes.md", "-m", ""},
         "orv: the commit message is empty: say in -m MESSAGE what the commit holds, as git "
         "asks\n"
         "usage: orv commit ID PATH... -m MESSAGE [--json]\n"
         "Run `orv help commit` for more.\n"},
        {{"log", "quill", "-n", "abc"},
         "orv: -n takes a number of commits, not 'abc'\n"
         "usage: orv log ID [PATH] [-n N] [--stat] [-p] [--no-pager] [--color WHEN] [--json]\n"
         "Run `orv help log` for more.\n"},
        {{"-V"},
         "orv: `orv` has no option -V; did you mean -v?\n"
         "usage: orv [--home DIR] [-q | -v] COMMAND ...\n"
         "       orv help [COMMAND]\n"
         "Run `orv help` for more.\n"},
        {{"status", "quill", "bob"},
         "orv: `orv status` takes no word 'bob' there\n"
         "usage: orv status [ID] [--json]\n"
         "Run `orv help status` for more.\n"},
        {{"restore", "quill", "notes.md", "--at"},
         "orv: --at of `orv restore` needs COMMIT after it\n"
         "usage: orv restore ID PATH --at COMMIT [--force] [--json]\n"
         "Run `orv help restore` for more.\n"},
        {{"-qv", "status"},
         "orv: -q and -v cannot go together: -q asks for less, -v for more\n"
         "usage: orv status [ID] [--json]\n"
         "Run `orv help status` for more.\n"},
        {{"diff", "quill", "a", "b", "c"},
         "orv: `orv diff` compares at most two commits; paths go after \"--\" (`orv diff ID -- "
         "PATH`)\n"
         "usage: orv diff ID [FROM [TO]] [-- PATH...] [--stat] [--no-pager] [--color WHEN] "
         "[--json]\n"
         "Run `orv help diff` for more.\n"},
        {{"log", "quill", "--color", "blue"},
         "orv: --color takes always, never or auto, not 'blue'\n"
         "usage: orv log ID [PATH] [-n N] [--stat] [-p] [--no-pager] [--color WHEN] [--json]\n"
         "Run `orv help log` for more.\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = orv(c.args);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        // Without --json the error belongs on standard error, and standard output stays empty so
        // that a pipe receives nothing.
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
    }
}

// The steps share one home and run in order: the refused `sync enable` must come before the one
// that succeeds, because it is checked against settings that are still unset.
TEST_F(ProgramContractTest, GitsHabits) {
    // `orv help [COMMAND]` is the command's own help.
    const ProgramRun help = orv({"help", "sync", "enable"});
    EXPECT_EQ(help.code, 0) << help.err;
    // Compared with the output of --help instead of a fixed text, so the help can be reworded
    // without touching this test, as long as both ways of asking agree.
    EXPECT_EQ(help.out, orv({"sync", "enable", "--help"}).out);
    EXPECT_EQ(orv({"help"}).out, orv({"--help"}).out);
    const ProgramRun typo = orv({"help", "stauts"});
    EXPECT_EQ(typo.code, 2);
    EXPECT_TRUE(
        typo.err.starts_with("orv: 'stauts' is not an `orv` command; did you mean `orv status`?\n"))
        << typo.err;

    // A file named as a command is a file.
    write_text(worktree() / "status", "a file\n");
    // "status" is also a command's name, but after `commit quill` it stands where a path is
    // expected and must be taken as one.
    EXPECT_EQ(orv({"commit", "quill", "status", "-m", "a file named status"}).code, 0);

    // `orv sync enable` alone turns the stored remote back on; a path without a repository is
    // refused and changes nothing.
    const std::string none = text_of(home_.root() / "none.git");
    const ProgramRun no_repository = orv({"sync", "enable", none});
    EXPECT_EQ(no_repository.code, 1);
    EXPECT_EQ(no_repository.err, "orv: there is no git repository at " + none +
                                     ". Make one with `git init --bare " + none +
                                     "`, or check the path (a disk that is not mounted, a "
                                     "typo).\n");
    // Unset, not disabled or enabled, shows that the refusal came before anything was stored.
    EXPECT_EQ(owlery::load_sync_settings().state, owlery::SyncState::Unset);
    ASSERT_EQ(orv({"sync", "enable", text_of(remote_)}).code, 0);
    ASSERT_EQ(orv({"sync", "disable"}).code, 0);
    // No address is given, so this works only if `sync disable` kept the remote in the settings;
    // the output below must name that same remote.
    const ProgramRun back_on = orv({"sync", "enable"});
    EXPECT_EQ(back_on.code, 0) << back_on.err;
    EXPECT_EQ(back_on.out, "sync on, to " + text_of(remote_) + "\n");
    // The agent already has commits, yet nothing is pushed: turning sync on does not push by
    // itself. After the `sync now` below, the same command reports "last push ok".
    EXPECT_EQ(orv({"sync"}).out, "sync on, to " + text_of(remote_) +
                                     "; nothing pushed yet (the next commit or `orv sync now` "
                                     "pushes)\n");
    ASSERT_EQ(orv({"sync", "now"}).code, 0);
    EXPECT_EQ(orv({"sync"}).out, "sync on, to " + text_of(remote_) + "; last push ok\n");

    // A home that cannot be made names where it was asked for.
    write_text(home_.root() / "a-file", "x");
    // The parent of this path is a regular file, so creating the directory fails whatever
    // permissions the user running the test has.
    const std::string beneath = text_of(home_.root() / "a-file" / "home");
    const ProgramRun home = orv({"--home", beneath, "agent", "add", "wren"});
    EXPECT_EQ(home.code, 1);
    // Only the two ends of the message are compared. The reason between the parentheses is left
    // open, apart from the check below that it does not contain "Failed to create".
    EXPECT_TRUE(home.err.starts_with("orv: cannot use --home " + beneath +
                                     ": the directory cannot be made ("))
        << home.err;
    EXPECT_TRUE(home.err.ends_with("). Give --home a directory you can create and write to.\n"))
        << home.err;
    EXPECT_FALSE(holds(home.err, "Failed to create"));
}

}  // namespace
}  // namespace orv::cli
