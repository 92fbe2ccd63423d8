/*
 * Checks schema_mismatch, which compares a JSON value with a schema and returns either nothing or
 * one sentence naming the place and what was expected there. One shared schema serves all the
 * cases, and the sentences are compared whole, so their wording is part of what is tested.
 */
#include <orv/mcp/schema.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::mcp {
namespace {

// The words of JSON Schema the tools use, in one schema.
const Json& schema() {
    // Parsed once, on the first call, and shared by reference after that. The order of the
    // properties matters: the message about an unknown argument lists them as written here, not
    // sorted. additionalProperties is false only for the outer object, so an extra member inside
    // "sync" is let through.
    static const Json parsed = Json::parse(R"json({
      "type": "object",
      "properties": {
        "paths": {"type": "array", "minItems": 1, "items": {"type": "string", "minLength": 1}},
        "message": {"type": "string", "minLength": 2},
        "count": {"type": "integer", "minimum": 0},
        "force": {"type": "boolean"},
        "outcome": {"enum": ["off", "pushed"]},
        "commit": {"type": ["string", "null"]},
        "sync": {"type": "object", "properties": {"reason": {"type": "string"}},
                 "required": ["reason"]}
      },
      "required": ["paths"],
      "additionalProperties": false
    })json");
    return parsed;
}

TEST(SchemaMismatchTest, NamesThePlaceAndWhatWasExpected) {
    struct Case {
        std::string value;
        // No value means that the arguments fit the schema.
        std::optional<std::string> mismatch;
    };
    // Places are built up on the way down: in {"paths": ["a", 3]} the second element is wrong,
    // which gives "paths[1]", and a member of an object is joined with a dot, as in "sync.reason".
    // With no path yet, the place is "the arguments". A value with a fraction is called a number,
    // a whole one an integer.
    const std::vector<Case> cases = {
        {R"({"paths": ["a"]})", std::nullopt},
        {R"({"paths": ["a", "b/c"], "message": "hi", "count": 0, "force": true,
             "outcome": "off", "commit": null, "sync": {"reason": "x", "more": 1}})",
         std::nullopt},
        {R"({"paths": ["a"], "commit": "1a2b"})", std::nullopt},
        {R"([])", "the arguments: an object was expected, not an array"},
        {R"({})", "missing argument paths"},
        {R"({"paths": "a"})", "paths: an array was expected, not a string"},
        {R"({"paths": []})", "paths: at least 1 element is needed"},
        {R"({"paths": ["a", 3]})", "paths[1]: a string was expected, not an integer"},
        {R"({"paths": [""]})", "paths[0]: must not be empty"},
        {R"({"paths": ["a"], "agent": "bob"})",
         "unknown argument \"agent\" (there are: paths, message, count, force, outcome, commit, "
         "sync)"},
        {R"({"paths": ["a"], "count": 1.5})", "count: an integer was expected, not a number"},
        {R"({"paths": ["a"], "count": -1})", "count: must be at least 0"},
        {R"({"paths": ["a"], "force": "yes"})", "force: a boolean was expected, not a string"},
        {R"({"paths": ["a"], "outcome": "maybe"})",
         "outcome: one of [\"off\",\"pushed\"] was expected, not \"maybe\""},
        {R"({"paths": ["a"], "commit": 7})",
         "commit: a string or null was expected, not an integer"},
        {R"({"paths": ["a"], "sync": {}})", "sync: missing member reason"},
        {R"({"paths": ["a"], "sync": {"reason": false}})",
         "sync.reason: a string was expected, not a boolean"},
        // Characters, not bytes: "é" is one character in two bytes.
        {R"({"paths": ["a"], "message": "é"})", "message: must be at least 2 characters"},
        {R"({"paths": ["a"], "message": "éé"})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(schema_mismatch(schema(), Json::parse(c.value)), c.mismatch) << c.value;
    }
}

}  // namespace
}  // namespace orv::mcp
