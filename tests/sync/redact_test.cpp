#include <orv/sync/redact.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orv/sync/bookkeeping.hpp>

namespace orv::sync {
namespace {

struct RedactCase {
    std::string text;
    std::string shown;
};

TEST(RedactTest, PasswordsLeaveEveryUrlInTheText) {
    const std::vector<RedactCase> cases = {
        {"https://me:secret@host/r.git", "https://host/r.git"},
        {"https://host/r.git", "https://host/r.git"},
        {"ssh://git@host/r.git", "ssh://git@host/r.git"},  // a user name alone is no secret
        {"https://me:p@ss@host:8443/r.git", "https://host:8443/r.git"},  // the last "@" ends it
        {"https://me:secret@host", "https://host"},
        {"fatal: unable to access 'https://a:b@one/x/': 403\nand 'http://c:d@two/y'",
         "fatal: unable to access 'https://one/x/': 403\nand 'http://two/y'"},
        {"https://host/path?u=a:b@c", "https://host/path?u=a:b@c"},  // past the host: not a user
        {"/srv/git/r.git", "/srv/git/r.git"},
        {"", ""},
        {"://:@", "://"},
    };
    for (const RedactCase& c : cases) {
        EXPECT_EQ(without_passwords(c.text), c.shown) << c.text;
    }
}

TEST(RecordedReasonTest, IsWhatTheRecordsKeep) {
    EXPECT_EQ(recorded_reason(git::TimedOut{}), "timeout");
    EXPECT_EQ(recorded_reason(git::SpawnFailed{}), "spawn-failed");
    EXPECT_EQ(recorded_reason(git::NonZeroExit{"fatal: rejected\n"}), "nonzero: fatal: rejected");
    EXPECT_EQ(recorded_reason(git::NonZeroExit{"remote: Repository not found.\n"}), "remote-404");
}

}  // namespace
}  // namespace orv::sync
