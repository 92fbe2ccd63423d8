#pragma once

// Steps the tests of the sync against real servers share: a desktop session whose askpass
// program would wait for a person, sync switched on towards a URL, payload commits of agent
// quill, and another machine pushing to the same branch.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/scoped_env.hpp"

namespace orv::testing {

// SSH_ASKPASS, GIT_ASKPASS and DISPLAY as an ordinary desktop session has them, all pointing at a
// program that notes it was run and then waits far longer than any git run may take. With the
// prompt settings of the user's shell gone, nothing but the library keeps git and ssh from it.
class WaitingAskpass {
  public:
    WaitingAskpass()
        : ssh_askpass_("SSH_ASKPASS", script().string()),
          git_askpass_("GIT_ASKPASS", script().string()),
          display_("DISPLAY", ":0"),
          require_("SSH_ASKPASS_REQUIRE", std::nullopt),
          terminal_prompt_("GIT_TERMINAL_PROMPT", std::nullopt) {}

    fs::path script() const { return dir_.path() / "askpass"; }
    bool ran() const { return fs::exists(dir_.path() / "askpass-ran"); }

  private:
    struct Script {
        explicit Script(const fs::path& dir) {
            write_script(dir / "askpass",
                         "touch '" + (dir / "askpass-ran").string() + "'\nexec sleep 60\n");
        }
    };
    TempDir dir_;
    Script made_{dir_.path()};
    ScopedEnv ssh_askpass_;
    ScopedEnv git_askpass_;
    ScopedEnv display_;
    ScopedEnv require_;
    ScopedEnv terminal_prompt_;
};

inline void enable_sync_to(const std::string& url) {
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = url;
    ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
}

inline fs::path ensure_quill() {
    auto worktree = tracked::ensure_agent_worktree("quill");
    EXPECT_TRUE(worktree.has_value()) << tracked::debug(worktree.error());
    return worktree.value_or(fs::path());
}

// A payload commit of quill's test.md; the sync that follows it reports only in the settings.
inline void commit_quill(const std::string& content, const std::string& message) {
    write_text(owlery::agent_worktree_dir("quill") / "test.md", content);
    auto committed =
        tracked::commit_agent_payload("quill", std::vector<std::string>{"test.md"}, message);
    ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
}

// Another machine clones quill's branch from `url` into `root`/other and pushes one commit to it,
// over the same transport and with whatever credentials the test set up.
inline void push_from_another_machine(const fs::path& root, const std::string& url,
                                      const std::string& message) {
    const fs::path clone = root / "other";
    ASSERT_TRUE(
        git_ok(root, {"clone", "-q", "-b", "a-quill", url, platform::path_to_utf8_lossy(clone)}));
    write_text(clone / "other.md", "elsewhere\n");
    ASSERT_TRUE(git_ok(clone, {"add", "other.md"}));
    ASSERT_TRUE(git_ok(clone, with_test_identity({"commit", "-q", "-m", message})));
    ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "a-quill"}));
}

inline void expect_clean_record(const owlery::SyncSettings& settings) {
    EXPECT_EQ(settings.state, owlery::SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 0u) << settings.last_failure_reason.value_or("");
    EXPECT_EQ(settings.last_failure_reason, std::nullopt);
    EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
}

// The whole road over a transport: the first commit creates the branch on the remote; another
// machine pushes to it; the second commit fetches that, rebases onto it and pushes.
inline void expect_commits_travel(const fs::path& root, const std::string& url,
                                  const fs::path& remote_repo) {
    enable_sync_to(url);
    const fs::path worktree = ensure_quill();
    EXPECT_EQ(git_out(worktree, {"config", "--get", "remote.origin.url"}), url);

    ASSERT_NO_FATAL_FAILURE(commit_quill("one\n", "first over the wire"));
    EXPECT_NE(scenario::remote_log(remote_repo, "a-quill").find("first over the wire"),
              std::string::npos);
    expect_clean_record(owlery::load_sync_settings());

    ASSERT_NO_FATAL_FAILURE(push_from_another_machine(root, url, "pushed elsewhere"));
    ASSERT_NO_FATAL_FAILURE(commit_quill("two\n", "second over the wire"));
    const std::string log = scenario::remote_log(remote_repo, "a-quill");
    EXPECT_NE(log.find("first over the wire"), std::string::npos) << log;
    EXPECT_NE(log.find("pushed elsewhere"), std::string::npos) << log;
    EXPECT_NE(log.find("second over the wire"), std::string::npos) << log;
    EXPECT_EQ(git_out(remote_repo, {"rev-parse", "a-quill"}),
              git_out(worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(read_text(worktree / "other.md"), "elsewhere\n");
    expect_clean_record(owlery::load_sync_settings());
}

// Where a sync's failure ends up: one failed sync's record.
struct FailedSync {
    owlery::SyncSettings settings;
    std::string reason;  // last_failure_reason, "" when none
};

inline FailedSync sync_once_to(const std::string& url) {
    enable_sync_to(url);
    (void)ensure_quill();
    commit_quill("one\n", "first payload");
    FailedSync result{owlery::load_sync_settings(), {}};
    result.reason = result.settings.last_failure_reason.value_or("");
    return result;
}

// Text that holds each part, in this order.
inline void expect_parts_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const std::string& part : parts) {
        const std::size_t at = text.find(part, from);
        ASSERT_NE(at, std::string::npos) << "missing " << ::testing::PrintToString(part) << " in "
                                         << ::testing::PrintToString(text);
        from = at + part.size();
    }
}

}  // namespace orv::testing
