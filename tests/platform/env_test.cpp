/*
 * Checks that reading an environment variable gives its text, an empty string included, or one of
 * two distinct errors: one for a variable that is unset, one for a value that is not text. A
 * second test sets, reads and removes the variable through the same set of functions.
 */
#include <orv/platform/env.hpp>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace orv::platform {
namespace {

using orv::testing::kNotText;
using orv::testing::ScopedEnv;

TEST(EnvTest, ReadTellsUnsetFromNotText) {
    const struct {
        std::string name;
        std::optional<std::string> raw;
        std::expected<std::string, EnvError> expected;
        // Where this is true, raw is not used: the variable gets kNotText, so that row's nullopt
        // does not mean unset.
        bool not_text = false;
    } cases[] = {
        {"unset", std::nullopt, std::unexpected(EnvError::NotPresent)},
        {"empty", "", ""},
        {"text", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"not text", std::nullopt, std::unexpected(EnvError::NotUnicode), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv variable = c.not_text ? ScopedEnv("ORV_TEST_VARIABLE", kNotText)
                                        : ScopedEnv("ORV_TEST_VARIABLE", c.raw);
        EXPECT_EQ(read_env("ORV_TEST_VARIABLE"), c.expected);
    }
}

TEST(EnvTest, SetAndRemove) {
    ScopedEnv clean("ORV_TEST_VARIABLE", std::nullopt);
    ASSERT_TRUE(set_env("ORV_TEST_VARIABLE", "one").has_value());
    EXPECT_EQ(read_env("ORV_TEST_VARIABLE"), "one");
    ASSERT_TRUE(remove_env("ORV_TEST_VARIABLE").has_value());
    EXPECT_EQ(read_env("ORV_TEST_VARIABLE"), std::unexpected(EnvError::NotPresent));
    EXPECT_FALSE(set_env("BAD=NAME", "x").has_value());
}

}  // namespace
}  // namespace orv::platform
