#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

// JSON-RPC 2.0 as MCP uses it: what a line of input holds, and the responses the server writes.
namespace orv::mcp {

using Json = nlohmann::ordered_json;

// JSON-RPC's own codes, and the one this server adds in the range left to servers.
enum class ErrorCode : int {
    ParseError = -32700,      // not one JSON value
    InvalidRequest = -32600,  // JSON, but not a request
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
    NotInitialized = -32002,  // a request before `initialize`
};

// A request: it gets exactly one response with its id.
struct Request {
    Json id;  // a string or a number, as the client wrote it
    std::string method;
    Json params;  // an object; an empty one when the request had none
};

// A notification: it never gets a response, not even an error.
struct Notification {
    std::string method;
};

// A response to a request of the server's. This server sends none, so there is nothing to match
// it with: it is dropped.
struct ClientResponse {};

// A message that cannot be served, and the error it gets. The id is null when the message had
// none that could be read.
struct Unservable {
    Json id;
    ErrorCode code = ErrorCode::InvalidRequest;
    std::string message;
};

using Message = std::variant<Request, Notification, ClientResponse, Unservable>;

// What one JSON value of the input is (a batch's element, or the whole line).
Message read_message(const Json& value);

// The responses, as objects.
Json result_response(const Json& id, Json result);
Json error_response(const Json& id, ErrorCode code, std::string_view message);

// A message as the line the server writes, without its line end: compact, so it holds no line
// break, and any text that is not valid UTF-8 (a file's bytes, git's words) with U+FFFD in place
// of what is not, since JSON text must be UTF-8.
std::string to_line(const Json& message);

}  // namespace orv::mcp
