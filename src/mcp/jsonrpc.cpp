/*
 * Sorts one parsed JSON value into the kinds of Message, and builds the objects and the text that
 * go back. read_message settles the id before anything else, so that later refusals can carry it;
 * the id, code and message of an Unservable are what error_response takes.
 */
#include <orv/mcp/jsonrpc.hpp>

#include <utility>

namespace orv::mcp {
namespace {

// JSON-RPC takes a string, a number or null as an id; MCP forbids null in a request. Anything
// else cannot be echoed back as the id of an answer.
bool usable_id(const Json& id) {
    return id.is_string() || id.is_number();
}

Unservable unservable(Json id, ErrorCode code, std::string message) {
    return Unservable{std::move(id), code, std::move(message)};
}

}  // namespace

Message read_message(const Json& value) {
    if (!value.is_object()) {
        return unservable(nullptr, ErrorCode::InvalidRequest,
                          "Invalid Request: a message is a JSON object");
    }
    const auto id = value.find("id");
    const bool has_id = id != value.end();
    if (has_id && !usable_id(*id)) {
        return unservable(nullptr, ErrorCode::InvalidRequest,
                          "Invalid Request: \"id\" must be a string or a number");
    }
    // Parentheses, not braces: Json{nullptr} can become an array holding null.
    const Json answer_id = has_id ? *id : Json(nullptr);
    const auto version = value.find("jsonrpc");
    if (version == value.end() || *version != "2.0") {
        return unservable(answer_id, ErrorCode::InvalidRequest,
                          "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    }
    const auto method = value.find("method");
    if (method == value.end()) {
        // An id with "result" or "error" but no method marks an answer to a request. Without an id
        // the same object is refused, with a null id.
        if (has_id && (value.contains("result") || value.contains("error"))) {
            return ClientResponse{};
        }
        return unservable(answer_id, ErrorCode::InvalidRequest,
                          "Invalid Request: a request needs a \"method\"");
    }
    if (!method->is_string()) {
        return unservable(answer_id, ErrorCode::InvalidRequest,
                          "Invalid Request: \"method\" must be a string");
    }
    // The params of a notification are not looked at, since no error could be sent back about
    // them.
    if (!has_id) {
        return Notification{method->get<std::string>()};
    }
    Json params = Json::object();
    if (const auto given = value.find("params"); given != value.end()) {
        // JSON-RPC also allows an array of params by position; here only named ones pass, so a
        // Request's params are an object.
        if (!given->is_object()) {
            return unservable(answer_id, ErrorCode::InvalidParams,
                              "Invalid params: \"params\" must be an object");
        }
        params = *given;
    }
    return Request{answer_id, method->get<std::string>(), std::move(params)};
}

Json result_response(const Json& id, Json result) {
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response["result"] = std::move(result);
    return response;
}

Json error_response(const Json& id, ErrorCode code, std::string_view message) {
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    // Each inner pair starts with a string, so the library builds an object from the outer braces,
    // not an array of arrays.
    response["error"] = {{"code", static_cast<int>(code)}, {"message", std::string(message)}};
    return response;
}

std::string to_line(const Json& message) {
    // The library's default handler would throw on invalid UTF-8 instead of replacing it.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orv::mcp
