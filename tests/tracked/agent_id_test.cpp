/*
 * Pins which texts become agent ids and how the rest are refused. The first test holds agent_id to
 * id_refusal's own answer for each bad text. The second hands one path-like id to worktree, commit
 * and ops calls under a single TestHome and expects the same InvalidId from each.
 */
#include <orv/tracked/agent_id.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/ops/control.hpp>
#include <orv/ops/history.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/test_home.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;

using orv::testing::TestHome;

// An id is made of what id_refusal lets through, and the refusal is what it says.
TEST(AgentIdTest, MadeOnlyOfWhatIdRefusalLetsThrough) {
    // The last three sit just beside reserved names refused below: a check by prefix would wrongly
    // refuse "lpt10" and "console", and one taking any digit would refuse "com0".
    for (const char* text : {"quill", "Q-1_b", "com0", "lpt10", "console"}) {
        const auto id = agent_id(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->text(), text);
    }
    // Mixed case shows that reserved names match whatever their case; the last text is a UTF-8
    // letter outside ASCII.
    for (const char* text :
         {"", "a b", "../x", "a/b", "quill\n", "con", "NUL", "Com1", "lpt9", "\xC3\xA9"}) {
        const auto id = agent_id(text);
        ASSERT_FALSE(id.has_value()) << text;
        EXPECT_EQ(id.error(), id_refusal(text).value()) << text;
    }
}

// Every entry point that takes an agent's id as text refuses a bad one before it reads or makes
// anything: not even the home appears.
TEST(AgentIdTest, EveryEntryPointRefusesBeforeTheHomeIsMade) {
    TestHome home;
    const std::vector<std::string> paths = {"notes.md"};
    const InvalidId refused{"../x"};
    // Generic because the result types differ. Success and any other error both give nullopt,
    // which never equals refused, so either fails the comparison.
    const auto refusal = [](const auto& result) -> std::optional<InvalidId> {
        if (result) {
            return std::nullopt;
        }
        const auto* invalid = std::get_if<InvalidId>(&result.error());
        return invalid != nullptr ? std::optional(*invalid) : std::nullopt;
    };
    EXPECT_EQ(refusal(ensure_agent_worktree("../x")), refused);
    EXPECT_EQ(refusal(ensure_agent_worktree("../x", owlery::SyncSettings{})), refused);
    EXPECT_EQ(refusal(ensure_worktree(WorktreeKind::Project, "../x")), refused);
    EXPECT_EQ(refusal(commit_agent_payload("../x", paths, "m")), refused);
    EXPECT_EQ(refusal(commit_agent_paths("../x", paths, "m", std::chrono::seconds(1))), refused);
    EXPECT_EQ(refusal(ops::add_agent("../x")), refused);
    EXPECT_EQ(refusal(ops::commit_and_sync("../x", paths, "m")), refused);
    EXPECT_EQ(refusal(ops::sync_agent_now("../x")), refused);
    EXPECT_EQ(refusal(ops::agent_status("../x")), refused);
    EXPECT_EQ(refusal(ops::agent_history("../x", std::nullopt, 0)), refused);
    // Here the InvalidId sits inside a TrackedError, itself one alternative of the error, so it
    // takes two get_if steps instead of the lambda.
    const auto restored = ops::restore_path("../x", "notes.md", "HEAD", false);
    ASSERT_FALSE(restored.has_value());
    const auto* failed = std::get_if<TrackedError>(&restored.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(std::get_if<InvalidId>(failed) ? std::optional(*std::get_if<InvalidId>(failed))
                                             : std::nullopt,
              refused);
    // Checked last, so a home made by any call above fails it.
    EXPECT_FALSE(fs::exists(home.home()));
}

}  // namespace
}  // namespace orv::tracked
