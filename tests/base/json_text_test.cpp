#include <orv/base/json_text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orv/base/utf8.hpp>

namespace orv::base {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct StrictCase {
    std::string text;
    bool valid;
};

TEST(JsonTextTest, StrictParseTakesOneValueAndWhiteSpaceOnly) {
    const StrictCase cases[] = {
        {R"({"a":1})", true},
        {" \n\t{\"a\":1}\r\n ", true},
        {"[]", true},
        {"\"text\"", true},
        {"\xEF\xBB\xBF{\"a\":1}", false},  // the reader would skip a byte-order mark silently
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {"{\"a\":\"\xFF\"}", false},
        {"{\"a\":1} \xFF", false},
        {"{\"a\":1} // note", false},
        {"", false},
        {"  ", false},
        // The reader takes a NUL byte for the end of the text; what follows must not be ignored.
        {std::string("{\"sync\":{\"state\":\"enabled\"}}\0trailing", 38), false},
        {std::string("{\"a\":1}\0", 8), false},
        {nested_arrays(kMaxJsonDepth), true},
        {nested_arrays(kMaxJsonDepth + 1), false},
        // Brackets inside strings are text, not nesting.
        {"[\"" + std::string(2 * kMaxJsonDepth, '[') + "\"]", true},
        {"[\"\\\"" + std::string(2 * kMaxJsonDepth, '{') + "\"]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_strictly(c.text).has_value(), c.valid)
            << debug_quote(c.text.substr(0, 60));
    }
}

// What would take the reader's stack, or its destruction of the result, with it.
TEST(JsonTextTest, VeryDeepNestingIsRefusedWithoutRecursion) {
    for (const std::string open : {"[", "{\"a\":"}) {
        std::string text;
        for (int i = 0; i < 200000; ++i) {
            text += open;
        }
        EXPECT_FALSE(parse_json_strictly(text).has_value());
        EXPECT_FALSE(object_members_as_written("{\"x\":" + text + "}").has_value());
    }
}

// Reading members parses no value, so their depth is no reason to lose them; and a value whose
// layout would grow with its depth on every line is written as it stands.
TEST(JsonTextTest, DeepMembersAreKeptAsWrittenWhateverTheirDepth) {
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
        SCOPED_TRACE(depth);
        const std::string deep = nested_arrays(depth);
        const auto members = object_members_as_written("{\"keep\": 1, \"deep\": " + deep + "}");
        ASSERT_TRUE(members.has_value());
        ASSERT_EQ(members->size(), 2u);
        EXPECT_EQ((*members)[1].value, deep);

        const std::string pretty = pretty_object(*members);
        const auto reread = object_members_as_written(pretty);
        ASSERT_TRUE(reread.has_value());
        std::string kept = (*reread)[1].value;
        std::erase_if(kept, [](char c) { return c == ' ' || c == '\n'; });
        EXPECT_EQ(kept, deep);
        EXPECT_EQ(pretty_object(*reread), pretty);  // a fixed point, as for any value
    }
    EXPECT_LT(pretty_object({{"deep", nested_arrays(100000)}}).size(), std::size_t{300000});
}

TEST(JsonTextTest, MembersAsWrittenKeepEveryValueByteForByte) {
    const auto members = object_members_as_written(
        "{ \"big\" : 123456789012345678901234567890, \"n\":-0,\"arr\": [1E5, 0.1,\n 1.0],"
        "\"s\":\"\\u00e9\\/\", \"nested\": {\"x\": 1e400}, \"t\":true }");
    ASSERT_TRUE(members.has_value());
    const std::vector<MemberAsWritten> expected = {
        {"big", "123456789012345678901234567890"},
        {"n", "-0"},
        {"arr", "[1E5, 0.1,\n 1.0]"},
        {"s", "\"\\u00e9\\/\""},
        {"nested", "{\"x\": 1e400}"},
        {"t", "true"},
    };
    EXPECT_EQ(*members, expected);
}

TEST(JsonTextTest, RepeatedNameKeepsItsFirstPlaceAndItsLastValue) {
    const auto members = object_members_as_written(R"({"a": 1, "b": 2, "a": [3]})");
    ASSERT_TRUE(members.has_value());
    const std::vector<MemberAsWritten> expected = {{"a", "[3]"}, {"b", "2"}};
    EXPECT_EQ(*members, expected);
}

TEST(JsonTextTest, MembersOnlyOfAnAcceptedObject) {
    for (const std::string text : {"[1]", "\"s\"", "{\"a\":", "{} x", ""}) {
        EXPECT_FALSE(object_members_as_written(text).has_value()) << text;
    }
    const auto empty = object_members_as_written(" {\n} ");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// The layout is the JSON writer's own (two spaces, "name": value, [] and {} when empty); only the
// numbers and literals keep the text they were written with.
TEST(JsonTextTest, PrettyObjectLaysOutLikeTheWriterKeepingNumbers) {
    const std::vector<MemberAsWritten> members = {
        {"big", "-9223372036854775809"},
        {"list", "[1E5,[],{},  {\"k\" :0.10}]"},
        {"s", "\"caf\\u00e9 \\/ \\u0001\""},
        {"ctl\n", "null"},
    };
    EXPECT_EQ(pretty_object(members),
              "{\n"
              "  \"big\": -9223372036854775809,\n"
              "  \"list\": [\n"
              "    1E5,\n"
              "    [],\n"
              "    {},\n"
              "    {\n"
              "      \"k\": 0.10\n"
              "    }\n"
              "  ],\n"
              "  \"s\": \"caf\xC3\xA9 / \\u0001\",\n"
              "  \"ctl\\n\": null\n"
              "}");
    EXPECT_EQ(pretty_object({}), "{}");
}

TEST(JsonTextTest, PrettyObjectMatchesTheWriterForOrdinaryValues) {
    const std::string text =
        R"({"a": {"b": [1, 2, {"c": "d"}], "e": {}}, "f": [], "g": "h\u0007", "i": false})";
    const auto members = object_members_as_written(text);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(pretty_object(*members), nlohmann::ordered_json::parse(text).dump(2));
}

}  // namespace
}  // namespace orv::base
