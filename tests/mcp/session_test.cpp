// The session as a client meets it, one line at a time, in this process: the lifecycle, the
// revision agreed on, and an answer (or, for a notification, none) to every line a client can
// write, however malformed.

#include <orv/mcp/session.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <orv/mcp/jsonrpc.hpp>
#include "support/test_home.hpp"

namespace orv::mcp {
namespace {

// The version goes in between quotes, so any text without quotes or backslashes can be tried as a
// revision; the id is written as a number.
std::string initialize_line(std::string_view version, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
}

// One session lives through a whole test and keeps its phase and revision between calls, so the
// order of the lines sent matters. A test that needs another revision assigns a new session first.
class SessionTest : public ::testing::Test {
  protected:
    // The answer to `text` as one line, parsed; nothing when there was none.
    std::optional<Json> answer(std::string_view text) {
        // The InputLine is made by hand, as the reader would deliver it, so no stream is involved.
        const std::optional<std::string> line =
            answer_line(session, InputLine{LineStatus::Line, std::string(text), text.size()});
        if (!line) {
            return std::nullopt;
        }
        // A line break inside an answer would make a client read it as two messages.
        EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
        return Json::parse(*line);
    }

    // The error code of the answer to `text`; 0 for a result, 1 for no answer.
    int code_of(std::string_view text) {
        // Folds three outcomes into one number. The values 0 and 1 do not clash with JSON-RPC's
        // own error codes, which are negative.
        const std::optional<Json> reply = answer(text);
        if (!reply) {
            return 1;
        }
        EXPECT_EQ(reply->at("jsonrpc"), "2.0");
        return reply->contains("error") ? reply->at("error").at("code").get<int>() : 0;
    }

    // Needed before most requests, which are otherwise refused as NotInitialized. It works once
    // for each session, because a second initialize is an error.
    void initialize(std::string_view version = "2025-11-25") {
        ASSERT_EQ(code_of(initialize_line(version)), 0);
    }

    testing::TestHome home;  // a tool call may look for the agent: never in a real home
    // Names an agent that was never added to the home: the protocol can be tested without it.
    Session session = new_session(tracked::agent_id("quill").value());
};

constexpr int kResult = 0;
constexpr int kNoAnswer = 1;

TEST_F(SessionTest, EveryMalformedLineGetsItsErrorAndTheSessionGoesOn) {
    // Done first, or the requests for tools below would fail for want of it and not for their own
    // faults.
    initialize();
    struct Case {
        std::string line;
        int code;
    };
    const auto code = [](ErrorCode error) { return static_cast<int>(error); };
    // The 600 nested brackets are balanced, so it is their depth that is refused. An id of null is
    // refused in a request, though answers use null when they have no id to give. An unknown tool
    // is InvalidParams and not MethodNotFound, since the method "tools/call" does exist. With id
    // 12, initialize is refused because the session already had one.
    const std::vector<Case> cases = {
        {"{", code(ErrorCode::ParseError)},
        {"not json", code(ErrorCode::ParseError)},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", code(ErrorCode::ParseError)},
        {std::string(600, '[') + std::string(600, ']'), code(ErrorCode::ParseError)},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", code(ErrorCode::ParseError)},
        {std::string("{\"jsonrpc\":\"2.0\",\0\"id\":1}", 22), code(ErrorCode::ParseError)},
        {"42", code(ErrorCode::InvalidRequest)},
        {R"("ping")", code(ErrorCode::InvalidRequest)},
        {"null", code(ErrorCode::InvalidRequest)},
        {"{}", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":3,"method":5})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":4})", code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", code(ErrorCode::MethodNotFound)},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":[]})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":1}})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":7}})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"rm_rf"}})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"log","arguments":[]}})",
         code(ErrorCode::InvalidParams)},
        {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
         code(ErrorCode::InvalidRequest)},
        // Notifications, responses to the server and blank lines are never answered.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kNoAnswer},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
         kNoAnswer},
        {R"({"jsonrpc":"2.0","method":"no/such/notification","params":[1]})", kNoAnswer},
        {R"({"jsonrpc":"2.0","id":"s1","result":{}})", kNoAnswer},
        {R"({"jsonrpc":"2.0","id":"s2","error":{"code":1,"message":"no"}})", kNoAnswer},
        {"", kNoAnswer},
        {"  \t ", kNoAnswer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of(c.line), c.code) << c.line.substr(0, 80);
        // All the cases share one session, so the ping shows that the line just sent did not end
        // it or change its phase.
        EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"), kResult)
            << "after " << c.line.substr(0, 80);
    }
}

TEST_F(SessionTest, AnswersWithTheRequestsIdOrNullWhenItHasNone) {
    initialize();
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})")->at("id"), "abc");
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":17,"method":"nope"})")->at("id"), 17);
    // The version is wrong but the id can be read, so it is still given back. The next two have no
    // usable id: one is an array, the other is in a line that does not parse.
    EXPECT_EQ(answer(R"({"jsonrpc":"1.0","id":18,"method":"ping"})")->at("id"), 18);
    EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":[1],"method":"ping"})")->at("id").is_null());
    EXPECT_TRUE(answer("{")->at("id").is_null());
}

TEST_F(SessionTest, ATooLongLineIsAnErrorWithoutAnId) {
    initialize();
    // The text is empty because the reader drops a line that is too long and keeps only its
    // length. There is nothing left to take an id from, so it is null, and the length is what the
    // message can report.
    const std::optional<std::string> line =
        answer_line(session, InputLine{LineStatus::TooLong, {}, 5'000'000});
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    EXPECT_TRUE(reply.at("id").is_null());
    EXPECT_EQ(reply.at("error").at("code"), static_cast<int>(ErrorCode::InvalidRequest));
    EXPECT_NE(reply.at("error").at("message").get<std::string>().find("5000000 bytes"),
              std::string::npos);
}

TEST_F(SessionTest, OnlyInitializeAndPingBeforeInitialize) {
    const int not_initialized = static_cast<int>(ErrorCode::NotInitialized);
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), not_initialized);
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"log"}})"),
              not_initialized);
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), kResult);
    // Refused although it holds only a ping, which is allowed by itself: batches depend on the
    // revision, and none has been agreed on yet.
    EXPECT_EQ(code_of(R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])"),
              static_cast<int>(ErrorCode::InvalidRequest));
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})"),
              static_cast<int>(ErrorCode::InvalidParams));
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":6,"method":"initialize",)"
                      R"("params":{"protocolVersion":20251125}})"),
              static_cast<int>(ErrorCode::InvalidParams));
    // Neither failed initialize moved the session on, so a client may correct its request and try
    // again, as the next line does.
    EXPECT_EQ(session.phase, Phase::New);
    initialize();
    EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"), kResult);
    EXPECT_EQ(code_of(initialize_line("2025-11-25", 8)),
              static_cast<int>(ErrorCode::InvalidRequest));
}

TEST_F(SessionTest, AnswersTheRevisionAskedForWhenItSpeaksIt) {
    // A revision it does not speak, whether later than all it knows or no date at all, is answered
    // with 2025-11-25; the client then decides whether to go on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"1.0.0", "2025-11-25"},
    };
    for (const auto& [asked, answered] : cases) {
        // Each round needs a new session, since initialize is accepted only once.
        session = new_session(tracked::agent_id("quill").value());
        const std::optional<Json> reply = answer(initialize_line(asked));
        ASSERT_TRUE(reply);
        const Json& result = reply->at("result");
        EXPECT_EQ(result.at("protocolVersion"), answered) << asked;
        EXPECT_EQ(result.at("serverInfo").at("name"), "orv");
        EXPECT_TRUE(result.at("capabilities").at("tools").is_object());
        EXPECT_NE(result.at("instructions").get<std::string>().find("agent quill"),
                  std::string::npos);
    }
}

TEST_F(SessionTest, ListsWhatTheRevisionHas) {
    struct Case {
        std::string version;
        bool titles;
        bool annotations;
        bool output_schema;
    };
    // A tool's fields follow the agreed revision: annotations appear from 2025-03-26, titles and
    // output schemas from 2025-06-18. A client of an older revision is not sent fields it does not
    // know.
    const std::vector<Case> cases = {
        {"2024-11-05", false, false, false},
        {"2025-03-26", false, true, false},
        {"2025-06-18", true, true, true},
        {"2025-11-25", true, true, true},
    };
    for (const Case& c : cases) {
        session = new_session(tracked::agent_id("quill").value());
        initialize(c.version);
        // A copy and not a reference, because the parsed answer is a temporary that is gone after
        // this statement.
        const Json tools =
            answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")->at("result").at("tools");
        // With an empty list the loop below would pass without checking anything.
        ASSERT_FALSE(tools.empty());
        for (const Json& tool : tools) {
            EXPECT_EQ(tool.contains("title"), c.titles) << c.version << " " << tool.at("name");
            EXPECT_EQ(tool.contains("annotations"), c.annotations) << c.version;
            EXPECT_EQ(tool.contains("outputSchema"), c.output_schema) << c.version;
            EXPECT_EQ(tool.at("inputSchema").at("type"), "object");
        }
    }
}

TEST_F(SessionTest, ArgumentsThatMissTheSchemaFailTheCallInWords) {
    initialize();
    const std::optional<Json> reply = answer(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
        R"("params":{"name":"commit","arguments":{"paths":["a"],"message":"m","agent":"bob"}}})");
    ASSERT_TRUE(reply);
    // Arguments that do not fit give a result and not a JSON-RPC error, unlike an unknown tool, so
    // the text reaches the model that made the call.
    const Json& result = reply->at("result");
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_FALSE(result.contains("structuredContent"));
    EXPECT_EQ(result.at("content").at(0).at("type"), "text");
    // The tool's name is put in front of the schema's own sentence.
    EXPECT_EQ(result.at("content").at(0).at("text"),
              "commit: unknown argument \"agent\" (there are: paths, message)");
}

TEST_F(SessionTest, BatchesOnlyInTheRevisionThatHasThem) {
    initialize("2025-03-26");
    // Three messages give two answers: the notification between them leaves no gap or null in the
    // array. An error in one does not affect the others.
    const std::optional<Json> both =
        answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
               R"({"jsonrpc":"2.0","id":2,"method":"nope"}])");
    ASSERT_TRUE(both);
    ASSERT_TRUE(both->is_array());
    ASSERT_EQ(both->size(), 2U);
    EXPECT_EQ(both->at(0).at("id"), 1);
    EXPECT_EQ(both->at(1).at("error").at("code"), static_cast<int>(ErrorCode::MethodNotFound));
    // With nothing to answer there is no line at all, not an empty array.
    EXPECT_EQ(code_of(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), kNoAnswer);
    // An empty batch is itself the mistake, so it gets a single error object and not an array
    // holding one.
    EXPECT_EQ(code_of("[]"), static_cast<int>(ErrorCode::InvalidRequest));

    // The same kind of batch under the newer revision is refused as a whole, ping and all.
    session = new_session(tracked::agent_id("quill").value());
    initialize("2025-11-25");
    EXPECT_EQ(code_of(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"),
              static_cast<int>(ErrorCode::InvalidRequest));
}

TEST(ToLineTest, OneLineOfUtf8WhateverTheTextHeld) {
    // Holds a real line break and two bytes that are not UTF-8. The break is written as a
    // backslash and an n, and each bad byte becomes U+FFFD, EF BF BD in UTF-8, so writing neither
    // throws nor breaks the line.
    const Json message = {{"text", "line one\nline two \xff\xfe end"}};
    EXPECT_EQ(to_line(message), "{\"text\":\"line one\\nline two \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

}  // namespace
}  // namespace orv::mcp
