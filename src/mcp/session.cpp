/*
 * Turns one line of input into at most one line of output. answer_line checks the line's length
 * and parses it, answer_message or answer_batch sorts out what the JSON is, and answer_request
 * looks the method up in kMethods and runs its handler. The handlers share the Session: initialize
 * has to succeed first, since it sets the version, features and phase that listing and calling
 * tools depend on. A handler's refusal comes back as a RequestFailure value and leaves as a
 * JSON-RPC error.
 */
#include <orv/mcp/session.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include <orv/base/json_text.hpp>
#include <orv/base/utf8.hpp>
#include <orv/cli/commands.hpp>
#include <orv/mcp/jsonrpc.hpp>
#include <orv/mcp/tool_table.hpp>
#include <orv/version.hpp>

namespace orv::mcp {
namespace {

// A handler's refusal, without the request's id, which the handler never sees: answer_request adds
// it when it builds the error response.
struct RequestFailure {
    ErrorCode code;
    std::string message;
};
using Answer = std::expected<Json, RequestFailure>;
using Handler = Answer (*)(Session& session, const Json& params);

std::unexpected<RequestFailure> invalid_params(std::string what) {
    return std::unexpected(RequestFailure{ErrorCode::InvalidParams, "Invalid params: " + what});
}

std::string instructions(const ServedAgent& agent) {
    const std::string& id = agent.id.text();
    return "orv keeps the files of agent " + id + " in git, in its worktree " +
           cli::path_text(cli::agent_worktree(id)) +
           ". Write files there, then commit them with `commit` (paths relative to the "
           "worktree); `log`, `show` and `diff` read their history; `restore` brings a file "
           "back as it was at a commit, as a new commit; `sync_status` and `sync_now` tell of "
           "and run the sync to the remote. This server works on agent " +
           id + " only.";
}

// A repeated call is refused before anything is changed, so the agreed version and features stay
// fixed for the session. A call refused for its protocolVersion leaves the phase New, so the
// client can try again.
Answer initialize(Session& session, const Json& params) {
    if (session.phase != Phase::New) {
        return std::unexpected(RequestFailure{ErrorCode::InvalidRequest,
                                              "Invalid Request: the session is initialized "
                                              "already (protocol version " +
                                                  session.version + ")"});
    }
    const auto requested = params.find("protocolVersion");
    if (requested == params.end() || !requested->is_string()) {
        return invalid_params("\"protocolVersion\" must be a string, such as \"" +
                              std::string(supported_versions().front()) + "\"");
    }
    // The client is told what negotiated_version returns, not its own text back. The features are
    // taken from that same value, so later listings and results match the version the client was
    // told.
    session.version = std::string(negotiated_version(requested->get<std::string>()));
    session.features = features_of(session.version);
    session.phase = Phase::Ready;
    Json result = Json::object();
    result["protocolVersion"] = session.version;
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", "orv"}, {"version", ORV_VERSION_STRING}};
    result["instructions"] = instructions(session.agent);
    return result;
}

Answer ping(Session&, const Json&) {
    return Json::object();
}

Answer list_tools(Session& session, const Json& params) {
    // One page holds every tool: a cursor can only be one this server never gave.
    if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_string()) {
        return invalid_params("\"cursor\" must be a string");
    }
    Json listed = Json::array();
    for (const Tool& tool : tools()) {
        listed.push_back(tool_listing(tool, session.features));
    }
    // The result has no nextCursor, which in MCP tells the client that the list is complete.
    return Json{{"tools", std::move(listed)}};
}

std::string tool_names() {
    std::string names;
    for (const Tool& tool : tools()) {
        names += (names.empty() ? "" : ", ") + tool.name;
    }
    return names;
}

// Only a malformed call is a protocol error here: a name that is missing or unknown, or arguments
// that are not an object. Whether the arguments fit the tool's schema is left to call_result,
// which reports a mismatch inside a normal result with isError set.
Answer call_tool(Session& session, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        return invalid_params("\"name\" must be the name of a tool (" + tool_names() + ")");
    }
    const Tool* tool = find_tool(name->get_ref<const std::string&>());
    if (tool == nullptr) {
        return invalid_params("Unknown tool: " + name->get<std::string>() + " (there are " +
                              tool_names() + ")");
    }
    // Missing arguments count as an empty object, so a tool that requires none can be called
    // without the member; for the others the schema check decides.
    Json arguments = Json::object();
    if (const auto given = params.find("arguments"); given != params.end()) {
        if (!given->is_object()) {
            return invalid_params("\"arguments\" must be an object");
        }
        arguments = *given;
    }
    return call_result(*tool, session.agent, arguments, session.features);
}

struct Method {
    std::string_view name;
    Handler handler;
    bool before_initialize;  // served in a session that is not initialized yet
};

// The size has to match the rows. A row too many does not compile, but a row too few leaves an
// entry with an empty name and a null handler, which a request with an empty method name could
// reach.
constexpr std::array<Method, 4> kMethods = {{
    {"initialize", initialize, true},
    {"ping", ping, true},
    {"tools/list", list_tools, false},
    {"tools/call", call_tool, false},
}};

// The method is looked up before the phase is checked, so in a New session an unknown method gets
// MethodNotFound, while "tools/list" gets NotInitialized.
Json answer_request(Session& session, const Request& request) {
    const auto method = std::find_if(kMethods.begin(), kMethods.end(), [&](const Method& known) {
        return known.name == request.method;
    });
    if (method == kMethods.end()) {
        return error_response(request.id, ErrorCode::MethodNotFound,
                              "Method not found: " + request.method);
    }
    if (session.phase == Phase::New && !method->before_initialize) {
        return error_response(request.id, ErrorCode::NotInitialized,
                              "Server not initialized: send \"initialize\" first");
    }
    // An exception from a handler becomes an error response with this request's id; otherwise it
    // would pass through serve's loop and take the session with it.
    try {
        Answer answer = method->handler(session, request.params);
        return answer ? result_response(request.id, std::move(*answer))
                      : error_response(request.id, answer.error().code, answer.error().message);
    } catch (const std::exception& error) {
        return error_response(request.id, ErrorCode::InternalError,
                              std::string("Internal error: ") + error.what());
    }
}

// Nothing for a notification or a response: neither is ever answered. Notifications the server
// has no use for (`notifications/initialized`, a cancellation of a call that has already been
// answered, since calls are answered one at a time) are dropped as they come.
std::optional<Json> answer_message(Session& session, const Json& value) {
    Message message = read_message(value);
    if (const auto* request = std::get_if<Request>(&message)) {
        return answer_request(session, *request);
    }
    // read_message has already chosen the id, code and words for what it could not accept, so they
    // are passed on unchanged.
    if (const auto* unservable = std::get_if<Unservable>(&message)) {
        return error_response(unservable->id, unservable->code, unservable->message);
    }
    return std::nullopt;
}

// Elements are answered in order and on their own, so one that gets an error does not stop the
// next. Two requests and a notification give an array of two answers.
std::optional<Json> answer_batch(Session& session, const Json& batch) {
    if (!session.features.batches) {
        // While the phase is New the version is still empty, so the message that names it would
        // have a gap; hence the separate wording.
        return error_response(nullptr, ErrorCode::InvalidRequest,
                              session.phase == Phase::New
                                  ? "Invalid Request: a batch (a JSON array of messages) "
                                    "cannot begin a session"
                                  : "Invalid Request: a batch (a JSON array of messages) is "
                                    "not part of protocol version " +
                                        session.version);
    }
    if (batch.empty()) {
        return error_response(nullptr, ErrorCode::InvalidRequest,
                              "Invalid Request: an empty batch");
    }
    Json answers = Json::array();
    for (const Json& element : batch) {
        if (auto answer = answer_message(session, element)) {
            answers.push_back(std::move(*answer));
        }
    }
    // A batch of notifications and responses alone gets no line at all, since JSON-RPC does not
    // allow an empty array as the answer.
    return answers.empty() ? std::nullopt : std::optional<Json>(std::move(answers));
}

}  // namespace

Session new_session(tracked::AgentId agent) {
    return Session{ServedAgent{std::move(agent)}, Phase::New, {}, {}};
}

std::optional<std::string> answer_line(Session& session, const InputLine& line) {
    if (line.status == LineStatus::End) {
        return std::nullopt;
    }
    // Handled before line.text is used: the message was skipped, so no id can be read from it and
    // the error is built with null in its place.
    if (line.status == LineStatus::TooLong) {
        return to_line(error_response(nullptr, ErrorCode::InvalidRequest,
                                      "Invalid Request: a message of " +
                                          std::to_string(line.length) + " bytes, more than the " +
                                          std::to_string(kMaxMessageBytes) +
                                          " this server reads; it was skipped"));
    }
    // A blank line is not a JSON value, so without this test it would be answered with a parse
    // error.
    if (base::trim(line.text).empty()) {
        return std::nullopt;
    }
    const std::optional<Json> value = base::parse_json_strictly(line.text);
    // Tests the optional, not the JSON inside it: a line holding just null is a parsed value and
    // goes on to answer_message.
    if (!value) {
        return to_line(error_response(
            nullptr, ErrorCode::ParseError,
            "Parse error: a line must hold one JSON value in UTF-8, nested at most " +
                std::to_string(base::kMaxJsonDepth) + " deep"));
    }
    // Only an array is taken as a batch. Any other value, even a bare number or string, goes to
    // read_message to be judged there.
    const std::optional<Json> answer =
        value->is_array() ? answer_batch(session, *value) : answer_message(session, *value);
    return answer ? std::optional<std::string>(to_line(*answer)) : std::nullopt;
}

}  // namespace orv::mcp
