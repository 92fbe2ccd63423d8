// What `orv` says of the conflict policy's decision: one sentence per case, with the next step.

#include <orv/cli/replay_words.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::cli {
namespace {

// Builds a decision in which only the three path lists vary, so the lists alone decide which
// sentence a case gets. `unsettled` defaults to empty because just the last case in the table
// needs it.
sync::ReplayDecision decision(std::vector<std::string> won, std::vector<std::string> kept,
                              std::vector<std::string> unsettled = {}) {
    sync::ReplayDecision told;
    told.time = "2026-12-14T11:00:00Z";
    // The expected sentences shorten this id to its first seven characters, 1a2b3c4, while the
    // JSON check below compares it in full.
    told.remote_commit = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
    told.head = "9f8e7d6c5b4a39281706f5e4d3c2b1a098765432";
    // The "2 commits" in the expected sentences and the JSON count check both rest on this number,
    // so the three change together.
    told.brought_in_count = 2;
    told.agent_won = std::move(won);
    told.kept_uncommitted = std::move(kept);
    told.unsettled = std::move(unsettled);
    return told;
}

TEST(ReplaySentenceTest, EachDecisionInOneSentenceWithTheNextStep) {
    // Shared opening of the sentences for decisions that were replayed; the unsettled case spells
    // out its own, since there the branch stays as it was.
    const std::string brought = "quill: brought in 2 commits from the remote";
    struct Case {
        std::string name;
        sync::ReplayDecision told;
        std::string sentence;
        bool needs_a_look;
    };
    // One path is named in the suggested command, and quoted there if it holds a blank, as with
    // "my draft.md"; two or more give the placeholder PATH. Of five paths the sentence names three
    // and counts the rest: a.md, b.md, c d.md and 2 more files.
    const std::vector<Case> cases = {
        {"nothing set aside", decision({}, {}),
         brought + "; the worktree holds them now (`orv log quill` lists them).", false},
        {"the agent's lines won in one file", decision({"notes.md"}, {}),
         brought + "; where both changed the same lines of notes.md, quill's were kept, and the "
                   "remote's are in 1a2b3c4 (`orv restore quill notes.md --at 1a2b3c4` takes the "
                   "remote's version).",
         true},
        {"in several files", decision({"a.md", "b.md", "c d.md", "e.md", "f.md"}, {}),
         brought +
             "; where both changed the same lines of a.md, b.md, c d.md and 2 more files, quill's "
             "were kept, and the remote's are in 1a2b3c4 (`orv restore quill PATH --at 1a2b3c4` "
             "takes the remote's version).",
         true},
        {"an uncommitted file kept", decision({}, {"my draft.md"}),
         brought + "; quill's uncommitted my draft.md stayed as it was while the branch took the "
                   "remote's version (`orv commit quill \"my draft.md\" -m MSG` keeps quill's).",
         true},
        {"both", decision({"notes.md"}, {"a.md", "b.md"}),
         brought +
             "; where both changed the same lines of notes.md, quill's were kept, and the "
             "remote's are in 1a2b3c4 (`orv restore quill notes.md --at 1a2b3c4` takes the "
             "remote's version); quill's uncommitted a.md and b.md stayed as they were while the "
             "branch took the remote's version (`orv commit quill PATH -m MSG` keeps quill's).",
         true},
        {"a conflict no side settles", decision({}, {}, {"notes.md"}),
         "quill: the remote's commits (up to 1a2b3c4) and quill's cannot be put together: "
         "notes.md is changed on one side and deleted on the other, which no side of a hunk "
         "settles; the branch and the worktree are as they were, and every sync stops here "
         "until a person merges origin/a-quill by hand in the worktree (`orv path quill`), then "
         "runs `orv sync now quill`.",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replay_sentence("quill", c.told), c.sentence) << c.name;
        // False only when all three lists are empty; one path in any of them is enough to ask for
        // a person's look.
        EXPECT_EQ(needs_a_look(c.told), c.needs_a_look) << c.name;
        const nlohmann::ordered_json json = replay_json(c.told);
        // `replayed` is not a field of its own in the decision built here: it has to follow from
        // `unsettled` being empty.
        EXPECT_EQ(json["replayed"], c.told.unsettled.empty()) << c.name;
        EXPECT_EQ(json["agent_won"], c.told.agent_won) << c.name;
        EXPECT_EQ(json["kept_uncommitted"], c.told.kept_uncommitted) << c.name;
        EXPECT_EQ(json["unsettled"], c.told.unsettled) << c.name;
        EXPECT_EQ(json["remote_commit"], c.told.remote_commit) << c.name;
        // Holds for the unsettled case too, though its sentence gives no count.
        EXPECT_EQ(json["brought_in_count"], 2) << c.name;
    }
    // With no decision at all the JSON is null, not an object with empty lists, so a reader can
    // tell the two apart.
    EXPECT_TRUE(replay_json(std::nullopt).is_null());
}

}  // namespace
}  // namespace orv::cli
