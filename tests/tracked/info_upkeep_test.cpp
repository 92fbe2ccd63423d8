/*
 * Runs import_agent_info against throwaway homes and checks the info record it leaves in an
 * agent's worktree. A test makes the worktree directory, in many cases plants an earlier info.json
 * under the owlery directory, calls the import, then reads the file at agent_info_path. The
 * source's bytes supply project history alone, while its modification time supplies the stamps, so
 * a broken source still dates the record. The import reports false when it writes nothing, which
 * happens if the target name is taken or the worktree directory is missing. A fixed machine name
 * and a fixed file time let whole records be compared exactly.
 */
#include <orv/tracked/info_upkeep.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/types/agent_info.hpp>
#include "support/files.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::kNoSymlinksOnWindows;
using orv::testing::kOnWindows;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TestHome;
using orv::testing::write_text;

const std::string machine = "TESTHOST";
// The source file's modification time below has a fraction of a second that must be dropped.
const std::string source_stamp = "2026-01-02T03:04:05Z";

class InfoUpkeepTest : public ::testing::Test {
  protected:
    // Only the directory is made, with no git repository in it: that is all the import needs
    // before it writes.
    fs::path make_worktree(const std::string& id = "quill") {
        const fs::path dir = owlery::agent_worktree_dir(id);
        fs::create_directories(dir);
        return dir;
    }

    // The agent's earlier info file, dated 2026-01-02 03:04:05.9 UTC.
    fs::path write_source(std::string_view bytes, const std::string& id = "quill") {
        const fs::path dir = owlery::owlery_agent_dir(id);
        fs::create_directories(dir);
        const fs::path path = dir / "info.json";
        write_text(path, bytes);
        // The instant is 03:04:05.9, so a stamp that rounded would read 03:04:06Z and fail against
        // source_stamp.
        const auto instant = std::chrono::sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 900ms;
        // The time is set after the write, since writing the bytes would move it to the present.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(instant));
        return path;
    }

    // A text that does not parse is recorded as a failure and replaced by a default record, so the
    // caller's comparisons still run instead of reading an empty result.
    types::TrackedAgentInfo read_target(const std::string& id = "quill") {
        const std::string text = read_text(owlery::agent_info_path(id));
        auto info = types::agent_info_from_json_text(text);
        EXPECT_TRUE(info.has_value()) << text;
        return info.value_or(types::TrackedAgentInfo{});
    }

    TestHome home_;
    // The import takes the machine name from this variable, which makes the expected
    // machine_history the same on whatever host runs the tests.
    ScopedEnv computer_name_{"COMPUTERNAME", machine};
};

// Collects paths, not contents, so it notices entries added or removed; a changed file has to be
// checked by its text. The set makes two listings comparable whatever order the directory iterator
// gives.
std::set<fs::path> tree_of(const fs::path& dir) {
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        entries.insert(entry.path());
    }
    return entries;
}

TEST_F(InfoUpkeepTest, ExistingTargetIsNeverOverwritten) {
    // One text is malformed and one is valid JSON for another agent: the presence of the target
    // decides, not what it holds.
    const std::string contents[] = {"not json {", R"({"agent_id":"other"})", ""};
    for (const auto& content : contents) {
        make_worktree();
        const fs::path target = owlery::agent_info_path("quill");
        write_text(target, content);
        // A usable source is present, so an import that wrongly went ahead would have something to
        // write over the target.
        write_source(R"({"project_history":["alpha"]})");

        EXPECT_FALSE(import_agent_info(agent_id("quill").value())) << content;
        EXPECT_EQ(read_text(target), content);
    }
}

TEST_F(InfoUpkeepTest, DanglingLinkAtTargetCountsAsExisting) {
    make_worktree();
    const fs::path target = owlery::agent_info_path("quill");
    const fs::path nowhere = home_.root() / "nowhere.json";
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    // A check that follows the link would find nothing there, and a write through it would create
    // nowhere.json outside the worktree; both the link and the absence of that file are checked
    // below.
    fs::create_symlink(nowhere, target);

    EXPECT_FALSE(import_agent_info(agent_id("quill").value()));
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(InfoUpkeepTest, WithoutOwleryFileTheRecordStartsNowWithNoProjects) {
    make_worktree();
    // Taken on both sides of the call, the two times bracket the stamp. They are compared as text,
    // which agrees with time order as long as they share one fixed-width UTC form.
    const std::string before = git::now_rfc3339();
    ASSERT_TRUE(import_agent_info(agent_id("quill").value()));
    const std::string after = git::now_rfc3339();

    const std::string text = read_text(owlery::agent_info_path("quill"));
    const auto info = types::agent_info_from_json_text(text);
    ASSERT_TRUE(info.has_value()) << text;
    const std::string started = info->last_started;
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);
    // The exact text pins the key order and the lack of white space, and shows that
    // last_project_name is left out altogether when there is no project. One stamp serves all
    // three time fields.
    EXPECT_EQ(text, R"({"agent_id":"quill","last_started":")" + started +
                        R"(","last_machine_name":"TESTHOST","machine_history":[{"name":"TESTHOST",)"
                        R"("first_seen":")" +
                        started + R"(","last_seen":")" + started + R"("}],"project_history":[]})");

    // Looking for a source must not leave a directory for the agent behind under owlery.
    const fs::path owlery = home_.home() / "owlery";
    EXPECT_TRUE(fs::is_directory(owlery));
    EXPECT_TRUE(fs::is_empty(owlery));
}

TEST_F(InfoUpkeepTest, HistoryKeepsNamesAndWholeEntriesDropsTheRest) {
    make_worktree();
    // Of the four elements, the bare "alpha" becomes an entry dated by the file, beta is whole and
    // keeps its own branch and dates, 7 is dropped, and so is gamma, which has no branch and has
    // "x" for a date.
    const std::string source_text =
        R"({"agent_id":"quill","project_history":["alpha",)"
        R"({"name":"beta","branch":"main","first_seen":"2025-05-05T05:05:05Z",)"
        R"("last_seen":"2025-06-06T06:06:06Z"},7,)"
        R"({"name":"gamma","first_seen":"2025-05-05T05:05:05Z","last_seen":"x"}]})";
    const fs::path source = write_source(source_text);
    const auto source_time = fs::last_write_time(source);
    const auto owlery_before = tree_of(owlery::owlery_dir());

    ASSERT_TRUE(import_agent_info(agent_id("quill").value()));

    // last_project_name is the first entry of the history, not the final one: alpha here, not
    // beta.
    const types::TrackedAgentInfo expected{
        .agent_id = "quill",
        .last_started = source_stamp,
        .last_machine_name = machine,
        .last_project_name = "alpha",
        .machine_history = {{machine, source_stamp, source_stamp}},
        .project_history = {{"alpha", "", source_stamp, source_stamp},
                            {"beta", "main", "2025-05-05T05:05:05Z", "2025-06-06T06:06:06Z"}},
    };
    EXPECT_EQ(read_target(), expected);
    // The import only reads the source: its text, its time and the tree around it stay as they
    // were.
    EXPECT_EQ(read_text(source), source_text);
    EXPECT_EQ(fs::last_write_time(source), source_time);
    EXPECT_EQ(tree_of(owlery::owlery_dir()), owlery_before);
}

struct SourceCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> projects;  // names, each made from a bare string
};

TEST_F(InfoUpkeepTest, StampComesFromSourceTimeWhateverItsContent) {
    // A source yields projects only if the whole text is one valid JSON object. White space around
    // it is accepted, but a byte-order mark, trailing text or a single invalid UTF-8 byte discards
    // even the well-formed "alpha".
    const SourceCase cases[] = {
        {"names", R"({"project_history":["alpha",""]})", {"alpha", ""}},
        {"white space around", " \n{\"project_history\":[\"alpha\"]}\n\t", {"alpha"}},
        {"not json", "project_history: alpha", {}},
        {"empty file", "", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"project_history\":[\"alpha\"]}", {}},
        {"trailing text", R"({"project_history":["alpha"]} x)", {}},
        {"top-level array", R"([{"project_history":["alpha"]}])", {}},
        {"history not an array", R"({"project_history":"alpha"})", {}},
        {"history with only rejects", R"({"project_history":[null,true,["alpha"],{}]})", {}},
        {"not utf-8", "{\"project_history\":[\"alpha\xFF\"]}", {}},
    };
    for (const auto& c : cases) {
        // The target written for one case would make the import of the next return false.
        TestHome home;  // a fresh home per case
        make_worktree();
        write_source(c.bytes);

        ASSERT_TRUE(import_agent_info(agent_id("quill").value())) << c.name;

        const auto info = read_target();
        EXPECT_EQ(info.last_started, source_stamp) << c.name;
        EXPECT_EQ(info.machine_history,
                  (std::vector<types::MachineHistoryEntry>{{machine, source_stamp, source_stamp}}))
            << c.name;
        std::vector<types::ProjectHistoryEntry> expected;
        for (const auto& name : c.projects) {
            expected.push_back({name, "", source_stamp, source_stamp});
        }
        EXPECT_EQ(info.project_history, expected) << c.name;
        const std::optional<std::string> last_project =
            c.projects.empty() ? std::nullopt : std::optional(c.projects.front());
        EXPECT_EQ(info.last_project_name, last_project) << c.name;
    }
}

TEST_F(InfoUpkeepTest, MissingWorktreeDirectoryWritesNothing) {
    write_source(R"({"project_history":["alpha"]})");

    EXPECT_FALSE(import_agent_info(agent_id("quill").value()));

    const fs::path worktree = owlery::agent_worktree_dir("quill");
    EXPECT_FALSE(fs::exists(worktree));
    // symlink_status does not follow links, so even a dangling link left at the target would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(owlery::agent_info_path("quill"))));
}

}  // namespace
}  // namespace orv::tracked

namespace orv::tracked {
namespace {

// An earlier info file that is no file to read (a FIFO would block the reader for good, an
// endless device would fill memory) or is far too large reads as invalid: no projects.
TEST_F(InfoUpkeepTest, SourceThatIsNoReadableFileGivesNoProjects) {
    // Windows has neither FIFOs nor /dev/zero; the size bound is checked there too.
    const struct {
        const char* name;
        // Creates the source at the given path. An ASSERT that fails in here returns from the
        // lambda alone, and the test body carries on.
        std::function<void(const fs::path&)> make;
    } cases[] = {
#ifndef _WIN32
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
#endif
        {"beyond the size bound",
         [](const fs::path& path) {
             // The text is valid JSON naming alpha, padded with 9 << 20 = 9437184 characters, so
             // its size is the one reason for its project to be missing.
             write_text(path, R"({"project_history": ["alpha"], "pad": ")" +
                                  std::string(9 << 20, 'x') + "\"}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        make_worktree();
        const fs::path dir = owlery::owlery_agent_dir("quill");
        fs::create_directories(dir);
        c.make(dir / "info.json");

        // An unreadable source does not stop the import: the record is still written, just without
        // projects.
        ASSERT_TRUE(import_agent_info(agent_id("quill").value()));

        const types::TrackedAgentInfo info = read_target();
        EXPECT_TRUE(info.project_history.empty());
        EXPECT_EQ(info.last_project_name, std::nullopt);
    }
}

}  // namespace
}  // namespace orv::tracked
