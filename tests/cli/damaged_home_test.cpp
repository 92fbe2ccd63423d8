// The `orv` program on a home that something else changed under it (a hand-edited settings file,
// a run as another user, old files, a damaged index): what it says, and that the user's data and
// choice survive.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/process.hpp>
#include "common/sync_fixtures.hpp"
#include "program_run.hpp"
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/other_user.hpp"
#include "support/search_path.hpp"
#include "support/test_home.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using orv::testing::read_text;
using orv::testing::write_text;

using testing::orv;
using testing::ProgramRun;

// A home with agent quill, sync enabled towards a bare remote beside it, and one commit pushed.
class DamagedHomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scenario::init_bare_remote(remote_);
        ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
        ASSERT_EQ(orv({"sync", "enable", remote_.string()}).code, 0);
        commit("one\n", "first");
    }
    ProgramRun commit(const std::string& content, const std::string& message) {
        write_text(owlery::agent_worktree_dir("quill") / "notes.md", content);
        return orv({"commit", "quill", "notes.md", "-m", message});
    }
    std::string remote_log() const { return scenario::remote_log(remote_, "a-quill"); }

    orv::testing::TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

// The issue's damaged retry times: the sync stays on, status names the member, the next commit
// pushes and writes the record right.
TEST_F(DamagedHomeTest, AMemberOfTheWrongTypeIsNamedAndTheSyncStaysOn) {
    for (const char* retry : {"12345", "-1", "1e999", "true", "[1, 2]", "{\"a\": 1}"}) {
        SCOPED_TRACE(retry);
        write_text(owlery::sync_settings_path(),
                   R"({"sync": {"state": "enabled", "remote_url": ")" + remote_.generic_string() +
                       R"(", "consecutive_failures": 2, "next_retry_after_ts": )" + retry + "}}");

        const ProgramRun status = orv({"status"});
        EXPECT_EQ(status.code, 0) << status.err;
        EXPECT_NE(status.out.find("sync:  on, to " + remote_.generic_string()), std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("\"next_retry_after_ts\" of \"sync\" holds a value of the wrong "
                                  "type"),
                  std::string::npos)
            << status.out;
        const ProgramRun json = orv({"status", "--json"});
        const auto parsed = nlohmann::json::parse(json.out);
        EXPECT_EQ(parsed["sync"]["state"], "enabled");
        EXPECT_EQ(parsed["sync"]["damaged_members"],
                  nlohmann::json::array({"next_retry_after_ts"}));
        EXPECT_EQ(parsed["sync"]["settings_unreadable"], false);

        const std::string message = std::string("after ") + retry;
        const ProgramRun committed = commit(message + "\n", message);
        EXPECT_EQ(committed.code, 0) << committed.err;
        EXPECT_NE(remote_log().find(message), std::string::npos);
        const auto record = owlery::read_stored_sync_record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->damaged, std::vector<std::string>{});
        EXPECT_EQ(record->settings.consecutive_failures, 0u);
        EXPECT_EQ(orv({"status"}).out.find("wrong type"), std::string::npos);
    }
}

// `orv repair` on each broken home the issue met: its exit status and the words a person acts on.
// What is safe to mend is mended (exit 0, saying what it did); the rest is named with a next
// step (exit 1), and the sync stays on as the user left it once the file is right.
struct RepairWordsCase {
    std::string name;
    std::function<void()> damage;
    int code;
    std::vector<std::string> said;  // each in what repair writes
};

void PrintTo(const RepairWordsCase& c, std::ostream* out) {
    *out << c.name;
}

fs::path quill_admin() {
    return orv::testing::git_out(owlery::agent_worktree_dir("quill"),
                                 {"rev-parse", "--absolute-git-dir"});
}

std::vector<RepairWordsCase> repair_words_cases() {
    const auto settings = [] { return owlery::sync_settings_path(); };
    return {
        {"corrupt worktree index",
         [] { write_text(quill_admin() / "index", "garbage where the index was"); },
         0,
         {"index of quill: git could not read it", "rebuilt from the agent's last commit"}},
        {"settings.json a directory",
         [settings] {
             fs::remove(settings());
             fs::create_directories(settings() / "inside");
         },
         1,
         {"a directory stands where the settings file belongs", "next: move the directory aside"}},
        {"settings.json cut short",
         [settings] {
             const std::string text = read_text(settings());
             write_text(settings(), text.substr(0, text.size() / 2));
         },
         1,
         {"it is no JSON object (cut short", "next: mend it by hand"}},
        {"settings.json of the wrong type",
         [settings] { write_text(settings(), R"({"sync": "enabled"})"); },
         1,
         {"its \"sync\" member is no record", "next: `orv sync enable URL` writes it anew"}},
        {"a member of the wrong type",
         [] {
             const auto record = owlery::read_stored_sync_record();
             ASSERT_TRUE(record.has_value());
             const nlohmann::json damaged = {
                 {"sync",
                  {{"state", "enabled"},
                   {"remote_url", record->settings.remote_url.value_or("")},
                   {"next_retry_after_ts", true}}}};
             write_text(owlery::sync_settings_path(), damaged.dump());
         },
         0,
         {"\"next_retry_after_ts\" of \"sync\" held values of the wrong type"}},
        {"future index.lock in its minute",
         [] {
             const fs::path lock = quill_admin() / "index.lock";
             write_text(lock, "");
             fs::last_write_time(lock, fs::file_time_type::clock::now() + std::chrono::hours(1));
         },
         1,
         {"index.lock: dated in the future and held by no program",
          "next: if no git (or editor opened by `git commit`) works in that worktree, remove"}},
    };
}

class RepairWordsTest : public DamagedHomeTest,
                        public ::testing::WithParamInterface<RepairWordsCase> {};

TEST_P(RepairWordsTest, ExitsAndSaysAsTheHomeIs) {
    const RepairWordsCase& c = GetParam();
    ASSERT_EQ(orv({"repair"}).code, 0);
    ASSERT_NO_FATAL_FAILURE(c.damage());

    const ProgramRun repaired = orv({"repair"});

    const std::string all = repaired.out + repaired.err;
    EXPECT_EQ(repaired.code, c.code) << all;
    for (const std::string& words : c.said) {
        EXPECT_NE(all.find(words), std::string::npos) << words << "\n" << all;
    }
    if (c.code == 0) {
        // Mended for good: the next commit syncs, and a second repair finds nothing.
        EXPECT_EQ(commit("after repair\n", "after repair").code, 0);
        EXPECT_NE(remote_log().find("after repair"), std::string::npos);
        const ProgramRun again = orv({"repair"});
        EXPECT_EQ(again.code, 0) << again.out << again.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Homes, RepairWordsTest, ::testing::ValuesIn(repair_words_cases()),
                         [](const ::testing::TestParamInfo<RepairWordsCase>& param) {
                             std::string name;
                             for (const char ch : param.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// A person staged something of their own in the worktree (a deletion, with plain git): `orv
// restore` commits the restored path alone, and what they staged stays staged, in no commit.
TEST_F(DamagedHomeTest, RestoreCommitsOnlyThePathWhateverIsStaged) {
    const fs::path worktree = owlery::agent_worktree_dir("quill");
    const std::string one = orv::testing::git_out(worktree, {"rev-parse", "--short", "HEAD"});
    write_text(worktree / "other.md", "other\n");
    ASSERT_EQ(orv({"commit", "quill", "other.md", "-m", "other"}).code, 0);
    ASSERT_EQ(commit("two\n", "second").code, 0);
    ASSERT_TRUE(orv::testing::git_ok(worktree, {"rm", "-q", "--", "other.md"}));

    const ProgramRun restored = orv({"restore", "quill", "notes.md", "--at", one});

    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(orv::testing::git_out(worktree, {"log", "-1", "--format=%s"}),
              "restore notes.md from " + one);
    EXPECT_EQ(orv::testing::git_out(worktree, {"show", "HEAD:notes.md"}), "one");
    EXPECT_EQ(orv::testing::git_out(worktree, {"show", "HEAD:other.md"}), "other");
    EXPECT_EQ(orv::testing::git_out(worktree, {"show", "--name-only", "--format=", "HEAD"}),
              "notes.md");
    EXPECT_EQ(orv::testing::git_out(worktree, {"status", "--porcelain"}), "D  other.md");
    EXPECT_NE(remote_log().find("restore notes.md from " + one), std::string::npos);
}

// An old version's file put back beside the agent's live work: the next call keeps it beside the
// live file, says where, and status shows it until a person removes it.
TEST_F(DamagedHomeTest, ALegacyFileKeptBesideLiveWorkIsShownByStatus) {
    const fs::path worktree = owlery::agent_worktree_dir("quill");
    write_text(worktree / "live_context.md", "committed\n");
    ASSERT_EQ(orv({"commit", "quill", "live_context.md", "-m", "context"}).code, 0);
    write_text(worktree / "live_context.md", "today's plan, not committed\n");
    write_text(home_.home() / "psyches" / "tracked" / "quill.md", "an old version's\n");

    const ProgramRun committed = commit("two\n", "second");

    EXPECT_EQ(committed.code, 0) << committed.err;
    EXPECT_NE(committed.err.find("kept legacy file"), std::string::npos) << committed.err;
    EXPECT_EQ(read_text(worktree / "live_context.md"), "today's plan, not committed\n");
    const ProgramRun status = orv({"status", "quill"});
    EXPECT_NE(status.out.find("legacy:"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("an old version's live_context.md, kept beside the agent's own"),
              std::string::npos)
        << status.out;
    const auto json = nlohmann::json::parse(orv({"status", "--json"}).out);
    ASSERT_EQ(json["agents"][0]["legacy_kept"].size(), 1u);
    const fs::path kept = json["agents"][0]["legacy_kept"][0].get<std::string>();
    EXPECT_EQ(read_text(kept), "an old version's\n");
    EXPECT_NE(orv({"status"}).out.find("legacy files kept beside its own"), std::string::npos);
}

#ifdef _WIN32
// Owners and modes of POSIX files: the Windows form (ACLs) is not modelled here.
TEST(SecondUserTest, NeedsPosixOwners) {
    GTEST_SKIP() << "users and file owners: the Windows form (ACLs) is not modelled here";
}
#else

// The program as the second account runs it (setpriv, from util-linux), with a home directory of
// its own for whatever it reads there.
ProgramRun run_launched(const platform::LaunchSpec& launch) {
    const auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << launch.program;
    if (!finished) {
        return {};
    }
    return {finished->status.code, finished->out, finished->err};
}

ProgramRun orv_as_other(const fs::path& other_home, std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = "setpriv";
    launch.args = {"--reuid=" + std::to_string(orv::testing::kOtherUid),
                   "--regid=" + std::to_string(orv::testing::kOtherGid), "--clear-groups", "--",
                   orv::testing::cli_program()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.extra_env = {{"HOME", other_home.string()}};
    return run_launched(launch);
}

// Root runs one command in a user's home while the remote is away, then the user carries on: what
// root saved and made is still the user's, and the user's sync is on as they left it.
class SecondUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!orv::testing::running_as_root()) {
            GTEST_SKIP() << orv::testing::kNeedsRoot;
        }
        if (!orv::testing::find_program("setpriv")) {
            GTEST_SKIP() << "setpriv (util-linux) is not on the search path";
        }
        fs::create_directories(other_home());
        orv::testing::give_tree_to(other_home(), orv::testing::kOtherUid);
        // The configuration the tests run under may include a file of root's, which the second
        // account cannot read: this test decides its configuration alone.
        write_text(home_.root() / "gitconfig", "");
    }
    fs::path other_home() const { return home_.root() / "other-home"; }
    ProgramRun as_owner(std::vector<std::string> args) const {
        return orv_as_other(other_home(), std::move(args));
    }

    orv::testing::TestHome home_;
    fs::path remote_ = home_.root() / "remote.git";
};

TEST_F(SecondUserTest, RootsRunLeavesTheHomeAndTheSyncTheOwners) {
    using orv::testing::FileOwner;
    using orv::testing::kOtherGid;
    using orv::testing::kOtherUid;
    using orv::testing::owner_of;
    scenario::init_bare_remote(remote_);
    ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
    ASSERT_EQ(orv({"sync", "enable", remote_.string()}).code, 0);
    write_text(owlery::agent_worktree_dir("quill") / "notes.md", "one\n");
    ASSERT_EQ(orv({"commit", "quill", "notes.md", "-m", "first"}).code, 0);
    // The home and the remote are the user's; root's lock files are made afresh.
    orv::testing::give_tree_to(home_.home(), kOtherUid);
    orv::testing::give_tree_to(remote_, kOtherUid);
    const fs::path locks = home_.home() / "psyches" / "tracked" / ".locks";
    fs::remove_all(locks);
    fs::remove(home_.home() / "settings.json.lock");
    const fs::path away = home_.root() / "remote-away.git";
    fs::rename(remote_, away);

    const ProgramRun root = orv({"sync", "now", "quill"});
    EXPECT_NE(root.code, 0) << root.out;

    const FileOwner owners{kOtherUid, kOtherGid, 0600};
    EXPECT_EQ(owner_of(home_.home() / "settings.json"), owners);
    EXPECT_EQ(owner_of(home_.home() / "settings.json.lock").uid, kOtherUid);
    EXPECT_EQ(owner_of(locks).uid, kOtherUid);
    for (const auto& entry : fs::directory_iterator(locks)) {
        EXPECT_EQ(owner_of(entry.path()).uid, kOtherUid) << entry.path();
    }
    const auto recorded = owlery::load_sync_settings();
    EXPECT_EQ(recorded.consecutive_failures, 1u);

    fs::rename(away, remote_);
    const ProgramRun status = as_owner({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("sync:  on, to " + remote_.string() + "; the last sync failed"),
              std::string::npos)
        << status.out;
    write_text(owlery::agent_worktree_dir("quill") / "notes.md", "two\n");
    orv::testing::give_tree_to(owlery::agent_worktree_dir("quill") / "notes.md", kOtherUid);
    // Root's failure holds the commit's sync back for its minute, as any failure does.
    const ProgramRun committed = as_owner({"commit", "quill", "notes.md", "-m", "second"});
    EXPECT_EQ(committed.code, 3) << committed.err;
    EXPECT_NE(committed.err.find("committed, but not synced yet"), std::string::npos)
        << committed.err;
    const ProgramRun synced = as_owner({"sync", "now", "quill"});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    orv::testing::give_tree_to(remote_, 0, 0);  // for root's own look at it
    EXPECT_NE(scenario::remote_log(remote_, "a-quill").find("second"), std::string::npos);
    EXPECT_EQ(owlery::load_sync_settings().consecutive_failures, 0u);
    const ProgramRun repaired = as_owner({"repair"});
    EXPECT_EQ(repaired.code, 0) << repaired.out << repaired.err;
}

// A settings.json another account owns (root's, from a version that made it so) cannot be
// replaced by the user without taking it from that account: the save fails, naming it, and the
// file stays as it is.
TEST_F(SecondUserTest, ASaveThatCannotKeepTheOwnerFailsAndNamesTheFile) {
    scenario::init_bare_remote(remote_);
    ASSERT_EQ(orv({"sync", "enable", remote_.string()}).code, 0);
    orv::testing::give_tree_to(home_.home(), orv::testing::kOtherUid);
    const fs::path settings = home_.home() / "settings.json";
    ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
    const std::string before = read_text(settings);

    const ProgramRun disabled = as_owner({"sync", "disable"});

    EXPECT_EQ(disabled.code, 1);
    EXPECT_NE(disabled.err.find(settings.string() + ": cannot keep its owner (uid 0, gid 0)"),
              std::string::npos)
        << disabled.err;
    EXPECT_EQ(read_text(settings), before);
    EXPECT_EQ(orv::testing::owner_of(settings), (orv::testing::FileOwner{0, 0, 0644}));
}

// A settings file the user cannot read, or can read but not replace (root's, from a version that
// made it so): the sync is off or every outcome is lost, and repair says so, exit 1.
TEST_F(SecondUserTest, RepairNamesASettingsFileTheOwnerCannotUse) {
    scenario::init_bare_remote(remote_);
    ASSERT_EQ(orv({"agent", "add", "quill"}).code, 0);
    ASSERT_EQ(orv({"sync", "enable", remote_.string()}).code, 0);
    orv::testing::give_tree_to(home_.home(), orv::testing::kOtherUid);
    const fs::path settings = home_.home() / "settings.json";
    ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
    const struct {
        unsigned mode;
        std::string said;
    } cases[] = {
        {0600, "this user cannot read it"},
        {0644, "it belongs to uid 0, not to this user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
        const ProgramRun repaired = as_owner({"repair"});
        EXPECT_EQ(repaired.code, 1) << repaired.out << repaired.err;
        EXPECT_NE((repaired.out + repaired.err).find(c.said), std::string::npos)
            << repaired.out << repaired.err;
        EXPECT_NE((repaired.out + repaired.err).find("chown"), std::string::npos);
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace orv::cli
