/*
 * Fixes the JSON form of TrackedAgentInfo in both directions. The writer's output is compared as
 * whole strings, so member order, spacing and escaping are all part of the contract, and text it
 * cannot encode comes back as an error. The readers get hand-written JSON of right and wrong
 * shapes and answer a wrong one with nullopt. A round trip ties the two together, and written() is
 * the shared route for records that are expected to succeed.
 */
#include <orv/types/agent_info.hpp>

#include <gtest/gtest.h>

#include <string>

#include <orv/base/utf8.hpp>

namespace orv::types {
namespace {

// One fixed time for all fields, so the expected JSON can be spelled out literally.
const std::string stamp = "2026-12-14T11:22:19Z";

// The base record other tests copy and extend. Its project name is absent, not empty, which
// decides whether the member is written at all. Designated initializers must keep the order in
// which the fields are declared.
TrackedAgentInfo quill_on_host1() {
    return TrackedAgentInfo{
        .agent_id = "quill",
        .last_started = stamp,
        .last_machine_name = "HOST1",
        .last_project_name = std::nullopt,
        .machine_history = {MachineHistoryEntry{"HOST1", stamp, stamp}},
        .project_history = {},
    };
}

// For records that must be writable. On failure it records the error text and returns an empty
// string, so the caller's comparison fails too instead of value() throwing. The error is read only
// when the check fails, since a passing EXPECT does not evaluate what is streamed into it.
std::string written(const TrackedAgentInfo& info) {
    const auto text = to_json_text(info);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
}

// A missing project name drops its key altogether instead of writing null, while the empty project
// history is still written as [].
TEST(AgentInfoTest, NoProjectRecordIsWrittenCompactlyInFiveMembers) {
    EXPECT_EQ(written(quill_on_host1()),
              R"({"agent_id":"quill","last_started":"2026-12-14T11:22:19Z",)"
              R"("last_machine_name":"HOST1","machine_history":[{"name":"HOST1",)"
              R"("first_seen":"2026-12-14T11:22:19Z","last_seen":"2026-12-14T11:22:19Z"}],)"
              R"("project_history":[]})");
}

TEST(AgentInfoTest, LastProjectNameSitsBetweenMachineNameAndHistories) {
    TrackedAgentInfo info = quill_on_host1();
    info.last_project_name = "alpha";
    // An entry whose strings are all empty is still written in full, not skipped.
    info.machine_history.push_back(MachineHistoryEntry{"", "", ""});
    // Values such as "t1" are no timestamps, which shows that the writer copies these fields as
    // plain text. The empty branch of alpha keeps its member as well.
    info.project_history = {ProjectHistoryEntry{"alpha", "", "t1", "t2"},
                            ProjectHistoryEntry{"beta", "main", "t3", "t4"}};
    EXPECT_EQ(
        written(info),
        R"({"agent_id":"quill","last_started":"2026-12-14T11:22:19Z",)"
        R"("last_machine_name":"HOST1","last_project_name":"alpha",)"
        R"("machine_history":[{"name":"HOST1","first_seen":"2026-12-14T11:22:19Z",)"
        R"("last_seen":"2026-12-14T11:22:19Z"},{"name":"","first_seen":"","last_seen":""}],)"
        R"("project_history":[{"name":"alpha","branch":"","first_seen":"t1","last_seen":"t2"},)"
        R"({"name":"beta","branch":"main","first_seen":"t3","last_seen":"t4"}]})");
}

TEST(AgentInfoTest, EmptyHistoriesAreWrittenAsEmptyArrays) {
    TrackedAgentInfo info;
    EXPECT_EQ(written(info), R"({"agent_id":"","last_started":"","last_machine_name":"",)"
                             R"("machine_history":[],"project_history":[]})");
}

// The json side includes the surrounding quotes, since it is spliced into the expected record as a
// complete value.
struct EscapeCase {
    std::string text;
    std::string json;
};

TEST(AgentInfoTest, TextIsEscapedOnlyWhereJsonRequires) {
    const EscapeCase cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb", R"("a\nb")"},
        {"\b\f\r\t", R"("\b\f\r\t")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"a/b", R"("a/b")"},
        {"\xF0\x9F\xA6\x89", "\"\xF0\x9F\xA6\x89\""},
    };
    for (const auto& c : cases) {
        TrackedAgentInfo info;
        // Carried by the project name because it is a plain string in the record; setting it also
        // makes the optional member appear.
        info.last_project_name = c.text;
        EXPECT_EQ(written(info), R"({"agent_id":"","last_started":"","last_machine_name":"",)"
                                 R"("last_project_name":)" +
                                     c.json + R"(,"machine_history":[],"project_history":[]})")
            << base::debug_quote(c.text);
    }
}

TEST(AgentInfoTest, WritingTwiceGivesIdenticalText) {
    TrackedAgentInfo info = quill_on_host1();
    info.project_history = {ProjectHistoryEntry{"p", "b", "1", "2"}};
    EXPECT_EQ(written(info), written(info));
}

TEST(AgentInfoTest, TextThatIsNotUtf8IsAnErrorNotAnException) {
    TrackedAgentInfo info = quill_on_host1();
    // The byte 0xFF never occurs in UTF-8. It sits inside a nested entry, so the failure has to
    // surface from below the top level. written() is not used because it would fail the test on
    // the expected error.
    info.project_history = {ProjectHistoryEntry{"bad\xFF", "", stamp, stamp}};
    const auto text = to_json_text(info);
    ASSERT_FALSE(text.has_value());
    EXPECT_FALSE(text.error().empty());
}

// An expected nullopt means the entry must be refused.
struct ReadCase {
    const char* name;
    const char* json;
    std::optional<ProjectHistoryEntry> expected;
};

TEST(AgentInfoTest, ProjectHistoryEntryNeedsFourStringMembers) {
    // Order is free and unknown members are ignored, but each of the four must be present and a
    // string. An empty branch is accepted while a null or absent one is not, and "Name" does not
    // count as "name".
    const ReadCase cases[] = {
        {"four members", R"({"name":"beta","branch":"main","first_seen":"a","last_seen":"b"})",
         ProjectHistoryEntry{"beta", "main", "a", "b"}},
        {"other order, extra member",
         R"({"last_seen":"b","note":[1,null],"first_seen":"a","branch":"","name":"beta"})",
         ProjectHistoryEntry{"beta", "", "a", "b"}},
        {"empty strings", R"({"name":"","branch":"","first_seen":"","last_seen":""})",
         ProjectHistoryEntry{"", "", "", ""}},
        {"lacks branch", R"({"name":"beta","first_seen":"a","last_seen":"b"})", std::nullopt},
        {"number timestamp", R"({"name":"beta","branch":"m","first_seen":7,"last_seen":"b"})",
         std::nullopt},
        {"null branch", R"({"name":"beta","branch":null,"first_seen":"a","last_seen":"b"})",
         std::nullopt},
        {"names are case-sensitive",
         R"({"Name":"beta","branch":"m","first_seen":"a","last_seen":"b"})", std::nullopt},
        {"string", R"("beta")", std::nullopt},
        {"array", R"(["beta","main","a","b"])", std::nullopt},
    };
    for (const auto& c : cases) {
        // parse throws on malformed text, so each row must be valid JSON; what is under test is
        // the shape of the value.
        EXPECT_EQ(project_history_entry_from_json(nlohmann::ordered_json::parse(c.json)),
                  c.expected)
            << c.name;
    }
}

TEST(AgentInfoTest, WholeRecordReaderReadsBackWhatWasWritten) {
    TrackedAgentInfo full = quill_on_host1();
    // The quote, the newline and the two-byte character must all come back as they were, so
    // reading has to undo the writer's escapes.
    full.last_project_name = "pro\"ject\n\xC3\xA9";
    full.machine_history.push_back(MachineHistoryEntry{"HOST2", "", "x"});
    full.project_history = {ProjectHistoryEntry{"a\\b", "", "1", "2"},
                            ProjectHistoryEntry{"c", "main", "3", "4"}};
    // Covers a record without a project name, one with everything filled in, and the default one,
    // whose strings are empty; an absent name must come back absent.
    const TrackedAgentInfo records[] = {quill_on_host1(), full, TrackedAgentInfo{}};
    for (const auto& record : records) {
        const std::string text = written(record);
        // The reader returns an optional, so a refusal also fails this comparison.
        EXPECT_EQ(agent_info_from_json_text(text), record) << text;
    }
}

TEST(AgentInfoTest, WholeRecordReaderRejectsMissingOrMistypedMembers) {
    // In order: no project_history, a numeric agent_id, a null project name, an object for
    // machine_history, a machine entry without last_seen, a string as a project entry, and an
    // array at the top. The project name may be left out but not be null, and one bad history
    // entry rejects the whole record instead of being skipped.
    const char* texts[] = {
        R"({"agent_id":"q","last_started":"t","last_machine_name":"m","machine_history":[]})",
        R"({"agent_id":1,"last_started":"t","last_machine_name":"m","machine_history":[],)"
        R"("project_history":[]})",
        R"({"agent_id":"q","last_started":"t","last_machine_name":"m","last_project_name":null,)"
        R"("machine_history":[],"project_history":[]})",
        R"({"agent_id":"q","last_started":"t","last_machine_name":"m","machine_history":{},)"
        R"("project_history":[]})",
        R"({"agent_id":"q","last_started":"t","last_machine_name":"m",)"
        R"("machine_history":[{"name":"m","first_seen":"t"}],"project_history":[]})",
        R"({"agent_id":"q","last_started":"t","last_machine_name":"m","machine_history":[],)"
        R"("project_history":["alpha"]})",
        R"([{"agent_id":"q"}])",
    };
    for (const char* text : texts) {
        EXPECT_EQ(agent_info_from_json_text(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace orv::types
