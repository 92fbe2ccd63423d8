/*
 * Checks a JSON value against the part of JSON Schema read here, and gives the first mismatch as a
 * sentence, or nothing when the value fits. schema_mismatch tests a value's own type, choices and
 * bounds, then hands objects and arrays to their helpers, which call it again for each member or
 * element with a longer `where`. Keywords not read here have no effect, and the schema itself is
 * taken to be well formed: "required", for one, must list strings.
 */
#include <orv/mcp/schema.hpp>

#include <algorithm>
#include <cstdint>

#include <orv/base/utf8.hpp>

namespace orv::mcp {
namespace {

bool has_type(const Json& value, std::string_view type) {
    if (type == "object") {
        return value.is_object();
    }
    if (type == "array") {
        return value.is_array();
    }
    if (type == "string") {
        return value.is_string();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "null") {
        return value.is_null();
    }
    if (type == "integer") {
        // True for signed and unsigned values alike. A number written as 3.0 is stored as a float,
        // so it fits "number" but not this; 3 fits both.
        return value.is_number_integer();
    }
    if (type == "number") {
        return value.is_number();
    }
    return false;
}

// "a string", "an integer", "null".
std::string with_article(std::string_view type) {
    if (type == "null") {
        return "null";
    }
    const bool vowel =
        !type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(type);
}

std::string expected_types(const Json& types) {
    if (types.is_string()) {
        return with_article(types.get<std::string>());
    }
    std::string text;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Three types, "string", "integer" and "null", give "a string, an integer or null": the
        // last one takes " or ", those between take a comma. With two there is no comma.
        text += (i == 0                  ? ""
                 : i + 1 == types.size() ? " or "
                                         : ", ") +
                with_article(types[i].get<std::string>());
    }
    return text;
}

bool fits_type(const Json& types, const Json& value) {
    if (types.is_string()) {
        return has_type(value, types.get<std::string>());
    }
    // A list of types is a choice: one that fits is enough.
    return std::any_of(types.begin(), types.end(), [&value](const Json& type) {
        return type.is_string() && has_type(value, type.get<std::string>());
    });
}

// "paths" at the top, "sync.outcome" further down; "paths[1]" for an array's element.
std::string member_place(std::string_view where, std::string_view name) {
    return where.empty() ? std::string(name) : std::string(where) + "." + std::string(name);
}

std::string said_at(std::string_view where, std::string_view what) {
    return where.empty() ? std::string(what) : std::string(where) + ": " + std::string(what);
}

std::string names_of(const Json& properties) {
    std::string text;
    for (const auto& [name, ignored] : properties.items()) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text.empty() ? "none" : text;
}

std::optional<std::string> object_mismatch(const Json& schema, const Json& value,
                                           std::string_view where) {
    // A copy that lives as long as this function, so the iterators into it below stay valid.
    // Without "properties" it is empty, and every member is then an unknown one.
    const Json properties = schema.value("properties", Json::object());
    // At the top the members are a tool's arguments, and the message says so.
    const std::string member = where.empty() ? "argument" : "member";
    if (const auto required = schema.find("required"); required != schema.end()) {
        for (const Json& name : *required) {
            // Only presence counts here: a member whose value is null is not missing, and its type
            // is judged further down.
            if (!value.contains(name.get<std::string>())) {
                return said_at(where, "missing " + member + " " + name.get<std::string>());
            }
        }
    }
    const auto additional = schema.find("additionalProperties");
    // Only a plain false closes the object. When the keyword is absent, true or a schema, unknown
    // members are passed over unchecked.
    const bool closed = additional != schema.end() && additional->is_boolean() && !*additional;
    for (const auto& [name, member_value] : value.items()) {
        const auto property = properties.find(name);
        if (property == properties.end()) {
            if (closed) {
                return said_at(where, "unknown " + member + " \"" + name +
                                          "\" (there are: " + names_of(properties) + ")");
            }
            continue;
        }
        if (auto mismatch = schema_mismatch(*property, member_value, member_place(where, name))) {
            return mismatch;
        }
    }
    return std::nullopt;
}

std::optional<std::string> array_mismatch(const Json& schema, const Json& value,
                                          std::string_view where) {
    // The count is tested before the elements, so an array that is too short is reported as such
    // even when its elements are wrong too.
    if (const auto min = schema.find("minItems"); min != schema.end() && value.size() < *min) {
        return said_at(where, "at least " + min->dump() + " " +
                                  (*min == 1 ? "element is" : "elements are") + " needed");
    }
    if (const auto items = schema.find("items"); items != schema.end()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            // With `where` as "paths", the second element is "paths[1]", and a member "name"
            // inside it becomes "paths[1].name".
            const std::string place = std::string(where) + "[" + std::to_string(i) + "]";
            if (auto mismatch = schema_mismatch(*items, value[i], place)) {
                return mismatch;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Names the type for messages in the words has_type understands. 3 is "integer" and 3.5 is
// "number"; null shares the default case with the library's kinds that JSON text cannot hold.
std::string_view schema_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "number";
        default:
            return "null";
    }
}

std::optional<std::string> schema_mismatch(const Json& schema, const Json& value,
                                           std::string_view where) {
    // The type comes first, so a value of the wrong kind is reported as that, not by a bound it
    // also misses. A string at "paths" where the schema wants an array gives "paths: an array was
    // expected, not a string"; at the top, "the arguments" stands in for the empty place.
    if (const auto types = schema.find("type");
        types != schema.end() && !fits_type(*types, value)) {
        const std::string what =
            expected_types(*types) + " was expected, not " + with_article(schema_type_name(value));
        return said_at(where.empty() ? "the arguments" : where, what);
    }
    if (const auto choices = schema.find("enum"); choices != schema.end()) {
        if (std::find(choices->begin(), choices->end(), value) == choices->end()) {
            // The value goes into the message as JSON, with invalid UTF-8 replaced, since the
            // default handler would throw while the refusal is being written.
            return said_at(where, "one of " + choices->dump() + " was expected, not " +
                                      value.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
    }
    // Counted in characters (scalar values), as JSON Schema counts a text's length.
    if (value.is_string()) {
        if (const auto min = schema.find("minLength");
            min != schema.end() && base::scalar_count(value.get_ref<const std::string&>()) < *min) {
            // With a minimum of 1 the only length that fails is 0, so the message can say "empty"
            // instead of counting.
            return said_at(where, *min == 1 ? std::string("must not be empty")
                                            : "must be at least " + min->dump() + " characters");
        }
    }
    if (value.is_number()) {
        if (const auto min = schema.find("minimum"); min != schema.end() && value < *min) {
            return said_at(where, "must be at least " + min->dump());
        }
    }
    // Containers come last, once their own type and "enum" have passed; what the helper finds
    // inside is the final answer.
    if (value.is_object()) {
        return object_mismatch(schema, value, where);
    }
    if (value.is_array()) {
        return array_mismatch(schema, value, where);
    }
    return std::nullopt;
}

}  // namespace orv::mcp
