#include <orv/base/utf8.hpp>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"x\xE2\x82", "x\xEF\xBF\xBD"},
        // Surrogates encoded in UTF-8 are invalid: each byte is its own subpart.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong encoding of '/'.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << debug_quote(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << debug_quote(c.input);
    }
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  word \n"), "word");
    EXPECT_EQ(trim("\xC2\xA0word\xE3\x80\x80"), "word");  // no-break space, ideographic space
    EXPECT_EQ(trim("\t\r\n"), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim_end(" a \n"), " a");
}

TEST(Utf8Test, ScalarCountingAndPrefix) {
    EXPECT_EQ(scalar_count("h\xC3\xA9llo"), 5u);
    EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_scalars("abc", 10), "abc");
}

TEST(Utf8Test, DebugQuoteEscapes) {
    EXPECT_EQ(debug_quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
}

}  // namespace
}  // namespace orv::base
