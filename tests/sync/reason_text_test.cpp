#include <orv/sync/reason_text.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::sync {
namespace {

// A line counts only if it starts with "fatal:" or "error:" once a leading "nonzero: " is gone,
// and the last such line wins whichever of the two words it has.
TEST(LastErrorLineTest, PicksGitsLastVerdict) {
    struct Case {
        std::string reason;
        std::optional<std::string> line;
    };
    // For "nonzero: error: first\r\nfatal: second\r\n" both lines qualify, so the later one is
    // expected, without its "\r".
    const std::vector<Case> cases = {
        {"nonzero: fatal: could not read Username for 'http://127.0.0.1:8080': terminal "
         "prompts disabled",
         "fatal: could not read Username for 'http://127.0.0.1:8080': terminal prompts disabled"},
        // ssh's "\r\n", and git's advice after its verdict.
        {"nonzero: git@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from "
         "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
         "repository exists.",
         "fatal: Could not read from remote repository."},
        {"nonzero: remote: no pushes on Fridays\nTo http://h/git/r.git\n ! [remote rejected] "
         "a-quill -> a-quill (pre-receive hook declined)\nerror: failed to push some refs to "
         "'http://h/git/r.git'",
         "error: failed to push some refs to 'http://h/git/r.git'"},
        {"nonzero: error: first\r\nfatal: second\r\n", "fatal: second"},
        {"nonzero: fatal: only\n", "fatal: only"},
        // Lines that merely mention the words are not verdicts.
        {"nonzero: remote: fatal: from the hook\nhint: error: later", std::nullopt},
        {"nonzero: Host key verification failed.", std::nullopt},
        {"timeout", std::nullopt},
        {"remote-404", std::nullopt},
        {"spawn-failed", std::nullopt},
        {"nonzero: ", std::nullopt},
        {"", std::nullopt},
        // Only the reason's own prefix is set aside.
        {"fatal: stored without a prefix", "fatal: stored without a prefix"},
        {"nonzero: nonzero: fatal: x", std::nullopt},
    };
    // The view is copied into a string so that both sides have the same optional type; a missing
    // line then stays distinct from an empty one. The reason is printed to identify the failing
    // row.
    for (const Case& c : cases) {
        const std::optional<std::string_view> line = last_error_line(c.reason);
        EXPECT_EQ(line ? std::optional<std::string>(*line) : std::nullopt, c.line) << c.reason;
    }
}

}  // namespace
}  // namespace orv::sync
