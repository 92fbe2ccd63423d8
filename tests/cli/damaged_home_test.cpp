// The `orv` program on a home that something else changed under it (a hand-edited settings file,
// a run as another user, old files, a damaged index): what it says, and that the user's data and
// choice survive.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync_fixtures.hpp"
#include "platform/process.hpp"
#include "support/git_query.hpp"
#include "support/test_env.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using orv::testing::read_text;
using orv::testing::write_text;

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun orv(std::vector<std::string> args) {
    platform::LaunchSpec launch;
    launch.program = ORV_CLI_EXE;
    launch.args = std::move(args);
    const auto finished = platform::run_to_end(launch);
    EXPECT_TRUE(finished.has_value()) << "cannot run " << ORV_CLI_EXE;
    if (!finished) {
        return {};
    }
    return {finished->status.code, finished->out, finished->err};
}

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
        EXPECT_NE(status.out.find("sync:  on, to " + remote_.string()), std::string::npos)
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

}  // namespace
}  // namespace orv::cli
