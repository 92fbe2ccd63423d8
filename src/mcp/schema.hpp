#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <orv/mcp/jsonrpc.hpp>

// Checking a value against a JSON Schema, for the few words of JSON Schema the tools' schemas
// use: "type" (one name or a list), "properties", "required", "additionalProperties" (false),
// "items", "enum", "minItems", "minLength" and "minimum". Every other word (a description, a
// title, a default) says nothing about what fits. A tool's input schema is what the client is
// shown and what its arguments are checked against: one text for both, so they cannot differ.
namespace orv::mcp {

// Nothing when `value` fits `schema`; else what does not, as a sentence that names the place
// ("paths[1]: a string was expected, not a number"). `where` names the value itself (empty at
// the top).
std::optional<std::string> schema_mismatch(const Json& schema, const Json& value,
                                           std::string_view where = "");

// The JSON type's name as JSON Schema says it ("integer" for a whole number, "number" otherwise).
std::string_view schema_type_name(const Json& value);

}  // namespace orv::mcp
