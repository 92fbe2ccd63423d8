// `orv repair` on the homes that once passed for sound: an index git cannot read, a settings file
// the sync cannot use, a lock dated in the future. Each is mended where that is safe, or reported
// as still wrong (exit 1) with what a person can do; and the home's data stays as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <orv/ops/repair.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/git_query.hpp"
#include "support/files.hpp"
#include "support/german_caller.hpp"
#include "support/test_home.hpp"

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;

// Worked out on each call, so the table's lambdas get the worktree of the home their own test
// made.
fs::path quill() {
    return owlery::agent_worktree_dir("quill");
}

fs::path settings_file() {
    return owlery::sync_settings_path();
}

// The worktree's administrative directory, where its index lies.
std::optional<fs::path> git_dir(const std::string& id) {
    // An empty answer becomes nullopt and not an empty path, since an empty path joined with
    // "index" would name a file in the current directory.
    const std::string dir =
        git_out(owlery::agent_worktree_dir(id), {"rev-parse", "--absolute-git-dir"});
    return dir.empty() ? std::nullopt : std::optional<fs::path>(dir);
}

// The member "keep" lies outside "sync" and shows whether a repair preserves what it does not own.
// The case that cuts off the last nine bytes leaves text ending in "remote_url with no closing
// quote, so it cannot be parsed as JSON.
const std::string kEnabled =
    R"({"keep": [1, 2], "sync": {"state": "enabled", "remote_url": "/r"}})";

struct TruthCase {
    std::string name;
    std::function<void()> damage;
    // Matched anywhere in the name and without changing slashes, so a path given here must use the
    // system's own separator.
    std::string check;  // a part of the check's "what"
    CheckOutcome outcome;
    // Run after the verdict was compared; it checks that the data survived.
    std::function<void()> after = [] {};
};

void PrintTo(const TruthCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<TruthCase> truth_cases() {
    return {
        {"an index git cannot read",
         [] { write_text(*git_dir("quill") / "index", "garbage where the index was"); },
         "index of quill", CheckOutcome::Fixed,
         [] {
             // Rebuilt from the last commit: the file changed since shows as changed, as it is.
             EXPECT_EQ(read_text(quill() / "notes.md"), "changed, not committed\n");
             // Git prints a space before the M for a change that is not staged, and the expected
             // text is without it because git_out trims its output. A staged change would have two
             // spaces after the M.
             EXPECT_EQ(git_out(quill(), {"status", "--porcelain"}), "M notes.md");
             // A new commit shows that the rebuilt index can be written as well as read.
             write_text(quill() / "next.md", "next\n");
             EXPECT_TRUE(
                 tracked::commit_agent_payload("quill", std::vector<std::string>{"next.md"}, "n"));
         }},
        {"settings.json a directory",
         [] {
             // The inner directory makes the obstacle non-empty, so a plain remove could not clear
             // it away, and it lets the last step see that nothing inside was touched.
             fs::remove(settings_file());
             fs::create_directories(settings_file() / "inside");
         },
         "settings.json", CheckOutcome::StillWrong,
         [] { EXPECT_TRUE(fs::is_directory(settings_file() / "inside")); }},
        {"settings.json cut short",
         [] { write_text(settings_file(), kEnabled.substr(0, kEnabled.size() - 9)); },
         "settings.json", CheckOutcome::StillWrong,
         [] { EXPECT_EQ(read_text(settings_file()), kEnabled.substr(0, kEnabled.size() - 9)); }},
        {"a sync member that is no record",
         [] { write_text(settings_file(), R"({"keep": 1, "sync": 5})"); }, "settings.json",
         CheckOutcome::StillWrong},
        {"a member of the wrong type",
         [] {
             // The retry time is a number here, while state and remote_url are well formed. The
             // repair is expected to deal with the one bad member and keep the others.
             write_text(settings_file(), R"({"keep": [1, 2], "sync": {"state": "enabled", )"
                                         R"("remote_url": "/r", "next_retry_after_ts": 12345}})");
         },
         "settings.json", CheckOutcome::Fixed,
         [] {
             // Reads the file back through the library: no member may still count as damaged, and
             // the two good values must have come through.
             const auto record = owlery::read_stored_sync_record();
             ASSERT_TRUE(record.has_value());
             EXPECT_TRUE(record->damaged.empty());
             EXPECT_EQ(record->settings.state, owlery::SyncState::Enabled);
             EXPECT_EQ(record->settings.remote_url, "/r");
             // The array went in on one line and is expected spread over several, so this shows
             // that the file was rewritten and that "keep" is still in it.
             EXPECT_NE(read_text(settings_file()).find("\"keep\": [\n    1,\n    2\n  ]"),
                       std::string::npos)
                 << read_text(settings_file());
         }},
        {"an index.lock dated in the future, within its minute",
         [] {
             // An index lock in the future is left in place and reported, whereas the packed-refs
             // lock with the same date in the damage table of the other repair tests is cleared.
             const fs::path lock = *git_dir("quill") / "index.lock";
             write_text(lock, "");
             fs::last_write_time(lock, fs::file_time_type::clock::now() + 1h);
         },
         (fs::path("quill") / "index.lock").string(), CheckOutcome::StillWrong},
    };
}

class RepairTruthTest : public ::testing::TestWithParam<TruthCase> {};

TEST_P(RepairTruthTest, MendsOrSaysWhatIsStillWrong) {
    const TruthCase& c = GetParam();
    orv::testing::TestHome home;
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    write_text(quill() / "notes.md", "notes\n");
    ASSERT_TRUE(tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "n"));
    // This edit is deliberately left uncommitted. A repair that restored files from the last
    // commit would put "notes" back, and the index case would notice.
    write_text(quill() / "notes.md", "changed, not committed\n");
    write_text(settings_file(), kEnabled);
    ASSERT_NO_FATAL_FAILURE(c.damage());

    auto report = repair_home();
    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());

    std::string all;
    const RepairCheck* found = nullptr;
    for (const RepairCheck& check : report->checks) {
        all += check.what + ": " + check.detail + " / " + check.next_step + "\n";
        // Checks that are fine are passed over, since several may contain the same text; if more
        // than one match remains, the last is kept.
        if (check.what.find(c.check) != std::string::npos && check.outcome != CheckOutcome::Fine) {
            found = &check;
        }
    }
    ASSERT_NE(found, nullptr) << all;
    EXPECT_EQ(found->outcome, c.outcome) << all;
    // In the cases expected to be fixed this also rules out any other check being left wrong.
    EXPECT_EQ(report->still_broken(), c.outcome == CheckOutcome::StillWrong) << all;
    EXPECT_EQ(found->next_step.empty(), c.outcome != CheckOutcome::StillWrong) << all;
    c.after();
}

INSTANTIATE_TEST_SUITE_P(Homes, RepairTruthTest, ::testing::ValuesIn(truth_cases()),
                         [](const ::testing::TestParamInfo<TruthCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "settings.json cut short" becomes
                             // "settings_json_cut_short". Two names that differ just in
                             // punctuation would collide.
                             std::string name;
                             for (const char ch : param.param.name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char may hold.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// git's words for an index it cannot read decide the mending: a caller whose git speaks German
// changes nothing, since the library's runs speak English.
TEST(RepairTruthGermanTest, ACorruptIndexIsMendedForAGermanCaller) {
    orv::testing::TestHome home;
    // Set up before the first git command, so the whole test runs under the German settings.
    const orv::testing::GermanCaller german;
    if (!german.git_speaks_german()) {
        GTEST_SKIP() << "git on this machine has no German messages";
    }
    ASSERT_TRUE(tracked::ensure_agent_worktree("quill").has_value());
    write_text(quill() / "notes.md", "notes\n");
    ASSERT_TRUE(tracked::commit_agent_payload("quill", std::vector<std::string>{"notes.md"}, "n"));
    write_text(*git_dir("quill") / "index", "garbage where the index was");

    auto report = repair_home();

    ASSERT_TRUE(report.has_value()) << tracked::debug(report.error());
    EXPECT_FALSE(report->still_broken());
    const auto mended =
        std::find_if(report->checks.begin(), report->checks.end(),
                     [](const RepairCheck& check) { return check.what == "index of quill"; });
    // Fatal, because the next line would otherwise dereference the end iterator.
    ASSERT_NE(mended, report->checks.end());
    EXPECT_EQ(mended->outcome, CheckOutcome::Fixed);
    // git's own words, in English.
    EXPECT_NE(mended->detail.find(": index file "), std::string::npos) << mended->detail;
}

}  // namespace
}  // namespace orv::ops
