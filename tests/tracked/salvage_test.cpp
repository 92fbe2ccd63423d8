#include <orv/tracked/salvage.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/bootstrap.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/platform_limits.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_home.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::FakeGit;
using orv::testing::FakeRules;
using orv::testing::git_out;
using orv::testing::kOnWindows;
using orv::testing::pass_to_git;
using orv::testing::read_text;
using orv::testing::StderrCapture;
using orv::testing::TestHome;
using orv::testing::with_test_identity;
using orv::testing::write_text;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Entry {
    std::string path;  // relative; a trailing "/" makes a directory
    std::string text;
};

// Two files and a sub-directory holding a third: what a user's crashed run might leave behind.
const std::vector<Entry> kUserEntries = {
    {"a.txt", "alpha"},
    {"b.txt", "beta"},
    {"sub/c.txt", "gamma"},
};

void populate(const fs::path& dir, const std::vector<Entry>& entries) {
    fs::create_directories(dir);
    for (const Entry& entry : entries) {
        fs::create_directories((dir / entry.path).parent_path());
        write_text(dir / entry.path, entry.text);
    }
}

void expect_entries(const fs::path& dir, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        EXPECT_EQ(read_text(dir / entry.path), entry.text) << (dir / entry.path);
    }
}

// Names in `parent` that look like a set-aside directory.
std::vector<std::string> set_aside_names(const fs::path& parent) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".salvage-") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

bool is_set_aside_name_of(const std::string& name, const std::string& final_name) {
    return std::regex_match(name, std::regex(final_name + "\\.salvage-[0-9]{8}T[0-9]{6}"));
}

std::string success_line(const fs::path& worktree, unsigned restored) {
    return "tracked: salvaged pre-populated " + worktree.string() +
           "/ (moved aside, materialized worktree, restored " + std::to_string(restored) +
           " entries)\n";
}

class SalvageTest : public ::testing::Test {
  protected:
    fs::path tracked() const { return home_.home() / "psyches" / "tracked"; }
    fs::path bare() const { return tracked() / "seed"; }
    fs::path agents() const { return tracked() / "agents"; }
    fs::path quill() const { return agents() / "quill"; }

    void bootstrap() {
        auto repo = ensure_tracked_repo();
        ASSERT_TRUE(repo.has_value()) << debug(repo.error());
    }

    // Worktrees git knows of, the bare repository included.
    std::string worktree_list() const { return git_out(bare(), {"worktree", "list"}); }

    TestHome home_;
};

// ---- success --------------------------------------------------------------------------------

// The worktree ensure's own first attempt already created the branch, so the salvage's re-add
// with branch creation is refused and its checkout of the existing branch does the work.
TEST_F(SalvageTest, FilledDirectoryBecomesWorktreeWithEveryEntry) {
    bootstrap();
    populate(quill(), kUserEntries);

    StderrCapture stderr_1;
    auto result = ensure_agent_worktree("quill");
    const std::string err = stderr_1.text();

    ASSERT_TRUE(result.has_value()) << debug(result.error());
    EXPECT_EQ(*result, quill());
    EXPECT_EQ(platform::path_from_utf8(git_out(quill(), {"rev-parse", "--show-toplevel"})),
              quill());
    EXPECT_EQ(git_out(quill(), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    EXPECT_EQ(git_out(quill(), {"rev-parse", "HEAD"}), git_out(bare(), {"rev-parse", "main"}));
    expect_entries(quill(), kUserEntries);
    // Back as the user's own, uncommitted files.
    EXPECT_EQ(git_out(quill(), {"status", "--porcelain", "--untracked-files=all"}),
              "?? a.txt\n?? b.txt\n?? sub/c.txt");
    EXPECT_THAT(set_aside_names(agents()), IsEmpty());
    EXPECT_THAT(err, HasSubstr(success_line(quill(), 3)));
}

struct DirectCase {
    std::string name;
    std::vector<Entry> entries;
    unsigned restored;
};

// Called directly on a branch that does not exist yet, the first re-add creates it from main.
TEST_F(SalvageTest, DirectCallBranchesFromMainAndCountsWhatCameBack) {
    const DirectCase cases[] = {
        {"empty", {}, 0},
        {"two files and a sub-directory", kUserEntries, 3},
    };
    bootstrap();
    const WorktreeNames names =
        worktree_names(owlery::home_layout(), WorktreeKind::Agent, agent_id("quill").value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = names.dir;
        populate(dir, c.entries);

        StderrCapture stderr_2;
        auto result = salvage_worktree(
            names, [&] { return add_worktree(owlery::home_layout(), names).has_value(); });
        const std::string err = stderr_2.text();

        ASSERT_TRUE(result.has_value()) << debug(result.error());
        EXPECT_EQ(git_out(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
        EXPECT_EQ(git_out(bare(), {"rev-parse", "a-quill"}),
                  git_out(bare(), {"rev-parse", "main"}));
        expect_entries(dir, c.entries);
        EXPECT_THAT(set_aside_names(agents()), IsEmpty());
        EXPECT_EQ(err, success_line(dir, c.restored));

        // Undo, so the next case starts from a directory that is no worktree and no branch.
        fs::remove_all(dir);
        git_out(bare(), {"worktree", "prune"});
        git_out(bare(), {"branch", "-D", "a-quill"});
    }
}

// ---- git refuses: the directory goes back ------------------------------------------------------

struct RefusalCase {
    std::string name;
    // What the salvage's re-adds meet: rules for "worktree add" from its third run on (the
    // ensure's own two go to the real git).
    FakeRules refusal;
};

FakeRules refusing_git(const FakeRules& refusal) {
    FakeRules rules = {{"worktree add", pass_to_git(), 1, 2}};
    rules.insert(rules.end(), refusal.begin(), refusal.end());
    rules.push_back({"", pass_to_git()});
    return rules;
}

TEST_F(SalvageTest, RefusedReAddPutsTheDirectoryBackUnderItsOwnName) {
    const std::vector<std::string> simulated = {"err", "fatal: simulated refusal\n", "exit", "128"};
    const RefusalCase cases[] = {
        {"refused for another reason", {{"worktree add", simulated, 3}}},
        {"already exists, then the checkout refused",
         {{"worktree add",
           {"err", "fatal: a branch named 'a-quill' already exists\n", "exit", "128"},
           3,
           3},
          {"worktree add", simulated, 4}}},
        {"timed out", {{"worktree add", {"sleep", "10000"}, 3}}},
    };
    bootstrap();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit git(refusing_git(c.refusal));
        populate(quill(), kUserEntries);

        StderrCapture stderr_3;
        auto result = ensure_agent_worktree("quill");
        const std::string err = stderr_3.text();

        // The caller reports git's own refusal of its retry, not the salvage's text.
        ASSERT_FALSE(result.has_value());
        const auto* failed = std::get_if<WorktreeFailed>(&result.error());
        ASSERT_NE(failed, nullptr) << debug(result.error());
        EXPECT_THAT(failed->text, HasSubstr("already exists"));
        EXPECT_THAT(failed->text, Not(HasSubstr("salvage")));

        expect_entries(quill(), kUserEntries);
        EXPECT_FALSE(fs::exists(quill() / ".git"));
        EXPECT_THAT(set_aside_names(agents()), IsEmpty());
        EXPECT_THAT(err, Not(HasSubstr("salvaged")));
        EXPECT_EQ(worktree_list().find('\n'), std::string::npos) << worktree_list();
        fs::remove_all(quill());
    }
}

TEST_F(SalvageTest, DirectCallReportsTheRollbackWithTheSetAsidePath) {
    bootstrap();
    FakeGit git({{"worktree add", {"err", "fatal: simulated refusal\n", "exit", "128"}},
                 {"", pass_to_git()}});
    populate(quill(), kUserEntries);

    const WorktreeNames names =
        worktree_names(owlery::home_layout(), WorktreeKind::Agent, agent_id("quill").value());
    auto result = salvage_worktree(
        names, [&] { return add_worktree(owlery::home_layout(), names).has_value(); });

    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<WorktreeFailed>(&result.error());
    ASSERT_NE(failed, nullptr) << debug(result.error());
    const std::string prefix =
        "salvage: worktree add retry against empty target failed (rolled back from ";
    ASSERT_THAT(failed->text, StartsWith(prefix));
    ASSERT_THAT(failed->text, EndsWith(")"));
    // Compared as a path: its separators are the platform's.
    const fs::path aside = platform::path_from_utf8(
        failed->text.substr(prefix.size(), failed->text.size() - prefix.size() - 1));
    EXPECT_EQ(aside.parent_path(), agents()) << aside;
    EXPECT_TRUE(is_set_aside_name_of(platform::path_to_utf8_lossy(aside.filename()), "quill"))
        << aside;
    expect_entries(quill(), kUserEntries);
    EXPECT_THAT(set_aside_names(agents()), IsEmpty());
}

// ---- an entry that cannot go back ---------------------------------------------------------------

// The branch already carries notes/ and readme.txt. The user's notes/ cannot be moved onto the
// checked-out notes/ (a non-empty directory), so it must stay in the set-aside directory; the
// user's readme.txt replaces the checked-out one, whose content the branch still holds.
TEST_F(SalvageTest, EntryCollidingWithACheckoutStaysSetAside) {
    bootstrap();
    {
        auto first = ensure_agent_worktree("quill");
        ASSERT_TRUE(first.has_value()) << debug(first.error());
        populate(quill(), {{"notes/committed.txt", "from the branch"}, {"readme.txt", "old"}});
        git_out(quill(), {"add", "--", "notes/committed.txt", "readme.txt"});
        git_out(quill(), with_test_identity({"commit", "-q", "-m", "notes"}));
        fs::remove_all(quill());
        git_out(bare(), {"worktree", "prune"});
    }
    populate(quill(),
             {{"notes/mine.txt", "the user's"}, {"readme.txt", "new"}, {"top.txt", "top"}});

    StderrCapture stderr_4;
    auto result = ensure_agent_worktree("quill");
    const std::string err = stderr_4.text();

    ASSERT_TRUE(result.has_value()) << debug(result.error());
    EXPECT_EQ(git_out(quill(), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    expect_entries(
        quill(),
        {{"notes/committed.txt", "from the branch"}, {"readme.txt", "new"}, {"top.txt", "top"}});
    EXPECT_FALSE(fs::exists(quill() / "notes" / "mine.txt"));
    EXPECT_EQ(git_out(quill(), {"show", "HEAD:readme.txt"}), "old");
    EXPECT_EQ(git_out(quill(), {"status", "--porcelain", "--untracked-files=all"}),
              "M readme.txt\n?? top.txt");

    const auto asides = set_aside_names(agents());
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_TRUE(is_set_aside_name_of(asides[0], "quill")) << asides[0];
    const fs::path aside = agents() / asides[0];
    expect_entries(aside, {{"notes/mine.txt", "the user's"}});

    EXPECT_THAT(err, HasSubstr("tracked: salvage failed to restore " + (aside / "notes").string() +
                               " -> " + (quill() / "notes").string() + ": "));
    EXPECT_THAT(err, HasSubstr(" (continuing)\n"));
    EXPECT_THAT(err, HasSubstr(success_line(quill(), 2)));
}

// ---- nothing moves
// -------------------------------------------------------------------------------

struct EarlyCase {
    std::string name;
    fs::path dir;
    std::string expected_start;
    std::string expected_end;
};

TEST_F(SalvageTest, FailuresBeforeTheMoveLeaveEverythingInPlace) {
    bootstrap();
    const fs::path missing = agents() / "missing";
    // What this system says when the directory to move is not there.
    const std::string missing_error =
        platform::rename_patiently(missing, agents() / "missing.salvage-probe", 0ms)
            .error()
            .message();
    std::vector<EarlyCase> cases = {
        {"root", "/", "salvage: worktree path has no parent", ""},
        {"dot-dot", agents() / "..", "salvage: worktree path has no usable file_name", ""},
        {"nothing to move", missing,
         "salvage: rename " + missing.string() + " -> " + missing.string() + ".salvage-",
         // Wine's words differ between two renames of a missing directory ("Path not found",
         // "File not found"): there the failure is only checked to be the rename's.
         kOnWindows ? std::string(".") : " failed: " + missing_error},
    };
    // A name that is not text is an unpaired surrogate on Windows, and Wine, which keeps Windows
    // names as UTF-8 names on Linux, cannot create one; that case runs on Linux only. The
    // populated directory stays on both, to show that no case moves anything.
    const fs::path populated = agents() / (kOnWindows ? "q" : "q\xff\xfe");
    populate(populated, kUserEntries);
    if (!kOnWindows) {
        cases.push_back({"name not valid UTF-8", populated,
                         "salvage: worktree path has no usable file_name", ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture stderr_5;
        bool add_called = false;
        auto result = salvage_worktree(WorktreeNames{c.dir, "a-x", "../agents/x"}, [&] {
            add_called = true;
            return true;
        });
        EXPECT_FALSE(add_called);
        const std::string err = stderr_5.text();

        ASSERT_FALSE(result.has_value());
        const auto* failed = std::get_if<WorktreeFailed>(&result.error());
        ASSERT_NE(failed, nullptr) << debug(result.error());
        EXPECT_THAT(failed->text, StartsWith(c.expected_start));
        EXPECT_THAT(failed->text, EndsWith(c.expected_end));
        if (c.expected_end.empty()) {
            EXPECT_EQ(failed->text, c.expected_start);
        }
        EXPECT_EQ(err, "");
        expect_entries(populated, kUserEntries);
        EXPECT_THAT(set_aside_names(agents()), IsEmpty());
        EXPECT_EQ(worktree_list().find('\n'), std::string::npos) << worktree_list();
    }
}

// On Windows a directory cannot be renamed while a program holds it (a shell whose current
// directory it is, an editor's folder view, git's fsmonitor daemon). The move aside waits up to
// 2 s for it to let go; after that the person is told which directory and what to close.
TEST_F(SalvageTest, HeldDirectoryIsWaitedForThenNamedWithWhatToClose) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows: on Linux a program holding a directory never stops its rename";
#else
    bootstrap();
    const WorktreeNames names =
        worktree_names(owlery::home_layout(), WorktreeKind::Agent, agent_id("quill").value());
    const std::string dir = platform::path_to_utf8_lossy(names.dir);
    populate(names.dir, kUserEntries);
    // As cmd.exe holds its current directory: no delete (and so no rename) sharing.
    const auto hold = [&] {
        return ::CreateFileW(names.dir.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };

    const HANDLE held_throughout = hold();
    ASSERT_NE(held_throughout, INVALID_HANDLE_VALUE);
    StderrCapture stderr_6;
    auto refused = salvage_worktree(names, [] {
        ADD_FAILURE() << "the worktree was added over a directory that did not move";
        return false;
    });
    const std::string err = stderr_6.text();
    ::CloseHandle(held_throughout);

    ASSERT_FALSE(refused.has_value());
    const std::string what_to_do = "close what has a file or a shell open in " + dir +
                                   " (an editor, a terminal, git's fsmonitor daemon), then try "
                                   "again";
    EXPECT_THAT(message(refused.error()), HasSubstr(what_to_do));
    EXPECT_EQ(err, "WARNING: could not move " + dir + " aside to salvage it: " + what_to_do + "\n");
    expect_entries(names.dir, kUserEntries);
    EXPECT_THAT(set_aside_names(agents()), IsEmpty());

    const HANDLE held_briefly = hold();
    ASSERT_NE(held_briefly, INVALID_HANDLE_VALUE);
    std::thread release([held_briefly] {
        std::this_thread::sleep_for(300ms);
        ::CloseHandle(held_briefly);
    });
    auto salvaged = salvage_worktree(
        names, [&] { return add_worktree(owlery::home_layout(), names).has_value(); });
    release.join();

    ASSERT_TRUE(salvaged.has_value()) << debug(salvaged.error());
    EXPECT_TRUE(fs::exists(names.dir / ".git"));
    expect_entries(names.dir, kUserEntries);
    EXPECT_THAT(set_aside_names(agents()), IsEmpty());
#endif
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

// A salvage cut off by a crash after the move aside: the next ensure adds the worktree and puts
// the set-aside entries back; cut off after the worktree was added, the next ensure of the present
// worktree does. What the worktree holds by then is never replaced.
TEST_F(SalvageTest, InterruptedSalvageIsFinishedByTheNextEnsure) {
    for (const bool worktree_added : {false, true}) {
        SCOPED_TRACE(worktree_added ? "cut off after the add" : "cut off before the add");
        TestHome home;
        ASSERT_TRUE(ensure_tracked_repo().has_value());
        const fs::path agents = home.home() / "psyches" / "tracked" / "agents";
        const fs::path aside = agents / "quill.salvage-20261216T010203";
        if (worktree_added) {
            auto first = ensure_agent_worktree("quill");
            ASSERT_TRUE(first.has_value());
            write_text(agents / "quill" / "clash.txt", "newer");
        }
        populate(aside, kUserEntries);
        populate(aside, {{"clash.txt", "set aside"}});
        // What the salvage leaves beside the worktree while it runs.
        write_text(agents / ".quill.salvaging", aside.string());

        StderrCapture stderr_1;
        auto result = ensure_agent_worktree("quill");
        const std::string err = stderr_1.text();

        ASSERT_TRUE(result.has_value()) << debug(result.error());
        expect_entries(*result, kUserEntries);
        if (worktree_added) {
            EXPECT_EQ(read_text(*result / "clash.txt"), "newer");
            expect_entries(aside, {{"clash.txt", "set aside"}});
            EXPECT_THAT(err, HasSubstr("(restored 3 entries)"));
        } else {
            EXPECT_EQ(read_text(*result / "clash.txt"), "set aside");
            EXPECT_FALSE(fs::exists(aside));
            EXPECT_THAT(err, HasSubstr("(restored 4 entries)"));
        }
        EXPECT_THAT(err, HasSubstr("tracked: finished an interrupted salvage of "));
        EXPECT_FALSE(fs::exists(agents / ".quill.salvaging"));
    }
}

}  // namespace
}  // namespace orv::tracked
