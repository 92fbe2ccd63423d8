// `orv mcp` as a client starts it, fed hand-written JSON-RPC on its standard input: malformed
// messages, a huge one, calls before the session begins, paths out of the worktree and another
// agent's files. Each line gets its answer, standard output holds protocol lines only, the server
// lives to answer the last line, and nothing is written: the repository's refs and both agents'
// worktrees are as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <orv/mcp/jsonrpc.hpp>
#include <orv/mcp/line_reader.hpp>
#include <orv/ops/commit.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/process.hpp>
#include "support/built_programs.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/test_home.hpp"

namespace orv::mcp {
namespace {

namespace fs = std::filesystem;
using orv::testing::git_out;
using orv::testing::tree_snapshot;
using orv::testing::write_text;

// One line the client writes, and what its answer must say: a JSON-RPC error's code, or a tool's
// result (failed or not); `words` must be in the error's message or the result's first text.
struct Exchange {
    // Without its line end, which serve adds.
    std::string line;
    // None is for a notification, which gets no answer. ToolFailure is still a JSON-RPC result,
    // one whose isError is true; Error is a JSON-RPC error object.
    enum class Answer { None, Error, ToolFailure, ToolResult, Result } answer;
    // Read only when the answer is Error.
    int code = 0;
    // Left empty, it is found in any text, so the check on words then passes.
    std::string words = {};
};
using Answer = Exchange::Answer;

// The id is put in quotes, so it is a string in the message, while params goes in as it is and
// must already be JSON. request("last", "ping", "{}") gives
// {"jsonrpc":"2.0","id":"last","method":"ping","params":{}}. Nothing is escaped.
std::string request(const std::string& id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" +
           params + "}";
}

std::string tool_call(const std::string& id, const std::string& tool,
                      const std::string& arguments) {
    // The arguments are nested as raw JSON too, so a test can send values of the wrong type.
    return request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
}

const std::string kInitialize = request(
    "init", "initialize",
    R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
// It has no id, which makes it a notification.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// Sent last, so that its answer shows the server outlived all that came before.
const std::string kPing = request("last", "ping", "{}");

int code(ErrorCode error) {
    return static_cast<int>(error);
}

// The status stays -1 when the program could not be run, which no test takes for a normal end.
struct Served {
    int status = -1;
    std::vector<Json> answers;
    std::string err;
};

// `orv mcp --agent quill` fed `lines`, to the end of its input.
Served serve(const std::vector<Exchange>& exchanges) {
    // The whole input is handed over at once, not line by line as answers arrive, so answers can
    // be paired with requests only by their order.
    std::string input;
    for (const Exchange& exchange : exchanges) {
        input += exchange.line + "\n";
    }
    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    launch.args = {"mcp", "--agent", "quill"};
    auto finished = platform::run_to_end(launch, input);
    EXPECT_TRUE(finished.has_value());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and the function leaves by hand.
    if (!finished) {
        return {};
    }
    Served served{finished->status.code, {}, finished->err};
    EXPECT_FALSE(finished->status.by_signal);
    std::size_t start = 0;
    const std::string& out = finished->out;
    // For "{}\n[]\n" the first line is found from 0 to 2 and the second from 3 to 5; start is then
    // 6, the size, and the loop ends.
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "a last line without its end";
        const std::string line = out.substr(start, end - start);
        // When the last line has no end, start jumps to the size; one past npos would wrap round
        // to 0 and read the output again for ever.
        start = end == std::string::npos ? out.size() : end + 1;
        // Nothing but protocol messages on standard output.
        const Json message = Json::parse(line, nullptr, false);
        // The parse was told not to throw, so text that is not JSON arrives here as a discarded
        // value.
        EXPECT_FALSE(message.is_discarded()) << "not JSON on standard output: " << line;
        EXPECT_EQ(message.value("jsonrpc", ""), "2.0") << line;
        served.answers.push_back(message);
    }
    return served;
}

// Finds the text to search for an exchange's words: an error's message, the first content block of
// a tool's result, or the whole result as JSON when it has no content, as for a ping. An answer
// with neither error nor result makes at() throw.
std::string said(const Json& answer) {
    if (answer.contains("error")) {
        return answer.at("error").at("message").get<std::string>();
    }
    const Json& result = answer.at("result");
    return result.contains("content") ? result.at("content").at(0).at("text").get<std::string>()
                                      : result.dump();
}

// Each exchange's answer, in order.
void expect_answers(const std::vector<Exchange>& exchanges, const Served& served) {
    // Moves on only for exchanges that expect an answer. A reply to a notification would therefore
    // be taken for the next request's answer, or be left over at the end.
    std::size_t next = 0;
    for (const Exchange& exchange : exchanges) {
        if (exchange.answer == Answer::None) {
            continue;
        }
        // ASSERT returns from this function, so the index below stays within the answers.
        ASSERT_LT(next, served.answers.size()) << "no answer to " << exchange.line.substr(0, 80);
        const Json& answer = served.answers[next++];
        const std::string context = exchange.line.substr(0, 120) + "\n -> " + answer.dump();
        switch (exchange.answer) {
            case Answer::Error:
                ASSERT_TRUE(answer.contains("error")) << context;
                EXPECT_EQ(answer.at("error").at("code"), exchange.code) << context;
                break;
            case Answer::ToolFailure:
            case Answer::ToolResult:
                ASSERT_TRUE(answer.contains("result")) << context;
                // Both kinds have the same shape and differ only in the flag, so one comparison
                // covers the two.
                EXPECT_EQ(answer.at("result").at("isError"), exchange.answer == Answer::ToolFailure)
                    << context;
                break;
            case Answer::Result:
                EXPECT_TRUE(answer.contains("result")) << context;
                break;
            // Not reached, since such exchanges are passed over above; it keeps the switch
            // complete.
            case Answer::None:
                break;
        }
        EXPECT_NE(said(answer).find(exchange.words), std::string::npos) << context;
    }
    // Catches surplus answers, which the loop by itself would not notice.
    EXPECT_EQ(next, served.answers.size()) << "answers nobody asked for";
}

class McpProgramTest : public ::testing::Test {
  protected:
    // Gives both agents a commit of their own, so that there are refs and files that a stray write
    // could change. A fatal failure here keeps the test body from running.
    void SetUp() override {
        for (const std::string id : {"quill", "bob"}) {
            ASSERT_TRUE(ops::add_agent(id).has_value());
            write_text(layout.agent(id) / "notes.md", id + "'s notes\n");
            ASSERT_TRUE(ops::commit_and_sync(id, std::vector<std::string>{"notes.md"}, "notes")
                            .has_value());
        }
        // A change a commit would take, were any request to make one.
        write_text(layout.agent("quill") / "notes.md", "a draft nobody committed\n");
    }

    // One line for each ref with the object it points to, so a new commit on a branch, or a ref
    // added or removed, changes the text.
    std::string refs() const {
        return git_out(layout.seed(), {"for-each-ref", "--format=%(refname) %(objectname)"});
    }

    // Must be declared before layout: members are initialised in this order, and home_layout() has
    // to find the test home in place.
    orv::testing::TestHome home;
    owlery::Layout layout = owlery::home_layout();
};

TEST_F(McpProgramTest, MalformedInputIsAnsweredAndWritesNothing) {
    const std::string refs_before = refs();
    const auto bob_before = tree_snapshot(layout.agent("bob"));
    // A whole commit request, valid but for its size: read to its end, never run.
    const std::string huge = tool_call(
        "huge", "commit",
        R"({"paths":["notes.md"],"message":")" + std::string(kMaxMessageBytes + 10, 'x') + "\"}");
    // An absolute path to a file that does exist, so it is refused for its form and not for being
    // missing.
    const std::string bob_notes = platform::path_to_utf8_lossy(layout.agent("bob") / "notes.md");
    // The first two requests are well formed and fail only because they come before initialize.
    // After it, broken messages get JSON-RPC errors, while calls with unfit arguments or paths get
    // tool results marked as failed. In "out-3" one good path does not carry the bad one through,
    // and in "bob-3" even force does not open another agent's commit. bob_notes goes through
    // Json's dump so that backslashes in a Windows path are escaped.
    std::vector<Exchange> exchanges = {
        {request("early", "tools/list", "{}"), Answer::Error, code(ErrorCode::NotInitialized),
         "initialize"},
        {tool_call("early-call", "commit", R"({"paths":["notes.md"],"message":"m"})"),
         Answer::Error, code(ErrorCode::NotInitialized)},
        {kInitialize, Answer::Result},
        {kInitialized, Answer::None},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,", Answer::Error, code(ErrorCode::ParseError)},
        {"\xff\xfe{}", Answer::Error, code(ErrorCode::ParseError)},
        {std::string(2000, '{'), Answer::Error, code(ErrorCode::ParseError)},
        {huge, Answer::Error, code(ErrorCode::InvalidRequest), "bytes"},
        {R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})", Answer::Error,
         code(ErrorCode::MethodNotFound), "shutdown"},
        {R"({"jsonrpc":"2.0","id":3,"method":["tools/call"]})", Answer::Error,
         code(ErrorCode::InvalidRequest)},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"commit"})", Answer::Error,
         code(ErrorCode::InvalidParams)},
        {tool_call("types-1", "commit", R"({"paths":"notes.md","message":"m"})"),
         Answer::ToolFailure, 0, "paths: an array was expected, not a string"},
        {tool_call("types-2", "commit", R"({"paths":["notes.md"],"message":7})"),
         Answer::ToolFailure, 0, "message: a string was expected, not an integer"},
        {tool_call("types-3", "log", R"({"max_count":"ten"})"), Answer::ToolFailure, 0,
         "max_count"},
        {tool_call("types-4", "restore", R"({"path":"notes.md","commit":"HEAD","force":"yes"})"),
         Answer::ToolFailure, 0, "force"},
        {tool_call("out-1", "commit", R"({"paths":["../bob/notes.md"],"message":"m"})"),
         Answer::ToolFailure, 0, "climbs out"},
        {tool_call("out-2", "commit",
                   R"({"paths":[)" + Json(bob_notes).dump() + R"(],"message":"m"})"),
         Answer::ToolFailure, 0, "absolute"},
        {tool_call("out-3", "commit", R"({"paths":["notes.md",".git/config"],"message":"m"})"),
         Answer::ToolFailure, 0, ".git"},
        {tool_call("out-4", "restore", R"({"path":"..\\bob\\notes.md","commit":"HEAD"})"),
         Answer::ToolFailure, 0, "climbs out"},
        {tool_call("out-5", "log", R"({"path":"../bob/notes.md"})"), Answer::ToolFailure, 0,
         "climbs out"},
        // Another agent: no argument names one, and its commits are not this agent's.
        {tool_call("bob-1", "commit", R"({"paths":["notes.md"],"message":"m","agent":"bob"})"),
         Answer::ToolFailure, 0, "unknown argument \"agent\""},
        {tool_call("bob-2", "sync_now", R"({"id":"bob"})"), Answer::ToolFailure, 0,
         "unknown argument \"id\""},
        {tool_call("bob-3", "restore", R"({"path":"notes.md","commit":"a-bob","force":true})"),
         Answer::ToolFailure, 0, "a-bob is a commit, but not one of quill's"},
        {kPing, Answer::Result},
    };
#ifndef _WIN32
    // Left out on Windows, where making a link can need special rights.
    fs::create_directory_symlink(layout.agent("bob"), layout.agent("quill") / "bobs");
    // Put in before the last element, so that the ping stays the final request.
    exchanges.insert(exchanges.end() - 1,
                     {tool_call("link", "commit", R"({"paths":["bobs/notes.md"],"message":"m"})"),
                      Answer::ToolFailure, 0, "symbolic link"});
#endif
    // Taken after the link is made and before the server runs; earlier, the link itself would
    // count as a change. It includes the uncommitted draft, which has to survive.
    const auto quill_with_link = tree_snapshot(layout.agent("quill"));

    const Served served = serve(exchanges);
    EXPECT_EQ(served.status, 0) << served.err;
    expect_answers(exchanges, served);
    EXPECT_EQ(refs(), refs_before);
    EXPECT_EQ(tree_snapshot(layout.agent("quill")), quill_with_link);
    EXPECT_EQ(tree_snapshot(layout.agent("bob")), bob_before);
    // A program built with sanitizers reports on standard error, and some reports leave the exit
    // status at 0, so the text is searched as well.
    EXPECT_EQ(served.err.find("Sanitizer"), std::string::npos) << served.err;
}

TEST_F(McpProgramTest, AClientThatLeavesEndsTheServerAtOnce) {
    // The input ends straight after initialize, without the notification that would complete the
    // handshake, and that still counts as a normal end.
    const Served served = serve({{kInitialize, Answer::Result}});
    EXPECT_EQ(served.status, 0);
    ASSERT_EQ(served.answers.size(), 1U);
    EXPECT_EQ(served.answers[0].at("id"), "init");
}

// Uses no fixture, so that no agent is ever added. The handshake, the list of tools and the ping
// work without one; only the tool calls look for quill, and their message tells the user how to
// add it.
TEST(McpProgramHomeTest, AnAgentTheHomeLacksCreatesNothing) {
    orv::testing::TestHome home;
    const std::vector<Exchange> exchanges = {
        {kInitialize, Answer::Result},
        {request("list", "tools/list", "{}"), Answer::Result},
        {tool_call("log", "log", "{}"), Answer::ToolFailure, 0, "no agent quill"},
        {tool_call("commit", "commit", R"({"paths":["notes.md"],"message":"m"})"),
         Answer::ToolFailure, 0, "orv agent add quill"},
        {tool_call("status", "sync_status", "{}"), Answer::ToolFailure, 0, "no agent quill"},
        {kPing, Answer::Result},
    };
    const Served served = serve(exchanges);
    EXPECT_EQ(served.status, 0) << served.err;
    expect_answers(exchanges, served);
    // Even a failed call must not leave a home directory behind, as a later command could take it
    // for a real one.
    EXPECT_FALSE(platform::entry_exists(home.home())) << "the server made the home";
}

TEST(McpProgramArgumentsTest, AnIdThatNamesNoAgentIsRefusedAtStart) {
    orv::testing::TestHome home;
    platform::LaunchSpec launch;
    launch.program = orv::testing::cli_program();
    // Started here by hand because serve always names quill. The id would climb out of the agents'
    // directory if it were used as a path.
    launch.args = {"mcp", "--agent", "../bob"};
    auto finished = platform::run_to_end(launch, kInitialize + "\n");
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->status.code, 1);
    // The initialize request was there to be read, yet it gets no answer: the refusal goes to
    // standard error and standard output stays free of anything that is not protocol.
    EXPECT_EQ(finished->out, "");
    EXPECT_NE(finished->err.find("invalid id: ../bob"), std::string::npos) << finished->err;
}

}  // namespace
}  // namespace orv::mcp
