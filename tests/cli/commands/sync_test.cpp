// What `orv sync now` says of each agent, in both forms.

#include <orv/cli/commands/sync.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::cli {
namespace {

AgentSync synced(std::string agent, sync::SyncRun run) {
    return {std::move(agent), ops::SyncNowOutcome{run, std::nullopt, std::nullopt}, {}};
}

TEST(AgentSyncReportTest, EachOutcomeInTextAndJson) {
    AgentSync failed{
        "wren", ops::SyncNowOutcome{sync::SyncRun::Pushed, git::TimedOut{}, std::nullopt}, {}};
    failed.settings.remote_url = "/srv/notes.git";
    const AgentSync refused{
        "robin", std::unexpected(tracked::GitFailed{"lock not had in time"}), {}};
    struct Case {
        AgentSync sync;
        std::string out;
        std::string err;
        std::string outcome;
        nlohmann::json reason;
    };
    const std::vector<Case> cases = {
        {synced("quill", sync::SyncRun::Pushed), "quill: pushed\n", "", "pushed", nullptr},
        // Sync was turned off between the check and this agent's turn.
        {synced("quince", sync::SyncRun::Off), "", "orv: quince: not synced: sync was turned off\n",
         "off", nullptr},
        {failed, "",
         "orv: wren: not synced: the remote did not answer in time. Check the network and that "
         "the remote host is up.\n",
         "failed", "timeout"},
        {refused, "", "orv: robin: git failed: lock not had in time\n", "failed",
         "git failed: lock not had in time"},
    };
    std::vector<AgentSync> all;
    for (const Case& c : cases) {
        const Report text = agent_sync_text(c.sync, Options{});
        EXPECT_EQ(text.text_on(Stream::Out), c.out) << c.sync.agent;
        EXPECT_EQ(text.text_on(Stream::Err), c.err) << c.sync.agent;
        EXPECT_EQ(text.code, pushed(c.sync) ? kDone : kFailed) << c.sync.agent;

        const Report json = sync_now_json({c.sync});
        EXPECT_EQ(json.code, text.code) << c.sync.agent;
        const auto parsed = nlohmann::json::parse(json.text_on(Stream::Out));
        EXPECT_EQ(parsed["schema"], 1);
        ASSERT_EQ(parsed["agents"].size(), 1u);
        EXPECT_EQ(parsed["agents"][0]["agent"], c.sync.agent);
        EXPECT_EQ(parsed["agents"][0]["outcome"], c.outcome) << c.sync.agent;
        EXPECT_EQ(parsed["agents"][0]["reason"], c.reason) << c.sync.agent;
        all.push_back(c.sync);
    }
    // One agent not pushed fails the whole run, in either form; none at all is no failure.
    const auto ends_with = [](const std::vector<AgentSync>& syncs, int status) {
        EXPECT_EQ(sync_now_json(syncs).code, status);
        const Report closing = sync_now_closing_text(syncs, Options{});
        EXPECT_EQ(closing.code, status);
        EXPECT_TRUE(closing.said.empty());
    };
    ends_with(all, kFailed);
    ends_with({synced("quill", sync::SyncRun::Pushed)}, kDone);
    EXPECT_EQ(sync_now_json({}).code, kDone);
    EXPECT_EQ(sync_now_closing_text({}, Options{}).text_on(Stream::Out), "no agents to sync\n");
    EXPECT_TRUE(sync_now_closing_text({}, Options{.quiet = true}).said.empty());
}

// `sync now` tells the policy's decision as `commit` does: before the agent's line, and a replay
// no side settles as the agent's failure.
TEST(AgentSyncReportTest, TheDecisionComesBeforeTheAgentsLine) {
    sync::ReplayDecision told;
    told.remote_commit = "0123456789abcdef0123456789abcdef01234567";
    told.brought_in_count = 3;
    AgentSync brought = synced("quill", sync::SyncRun::Pushed);
    brought.outcome->decision = told;
    const Report text = agent_sync_text(brought, Options{});
    EXPECT_EQ(text.text_on(Stream::Out),
              "quill: brought in 3 commits from the remote; the worktree holds them now (`orv log "
              "quill` lists them).\nquill: pushed\n");
    EXPECT_EQ(text.code, kDone);
    const auto parsed = nlohmann::json::parse(sync_now_json({brought}).text_on(Stream::Out));
    EXPECT_EQ(parsed["agents"][0]["replay"]["brought_in_count"], 3);
    EXPECT_TRUE(nlohmann::json::parse(sync_now_json({synced("quill", sync::SyncRun::Pushed)})
                                          .text_on(Stream::Out))["agents"][0]["replay"]
                    .is_null());

    AgentSync stuck{"quill",
                    ops::SyncNowOutcome{sync::SyncRun::Pushed,
                                        git::NonZeroExit{"! [rejected] (fetch first)\n"}, told},
                    {}};
    stuck.outcome->decision->unsettled = {"notes.md"};
    const Report failed = agent_sync_text(stuck, Options{});
    EXPECT_EQ(failed.text_on(Stream::Out), "");
    EXPECT_TRUE(failed.text_on(Stream::Err).starts_with("orv: quill: the remote's commits"))
        << failed.text_on(Stream::Err);
    EXPECT_EQ(failed.code, kFailed);
}

}  // namespace
}  // namespace orv::cli
