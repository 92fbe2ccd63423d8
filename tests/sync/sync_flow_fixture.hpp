#pragma once

// The fixture of the tests of the sync's flow (sync_flow_test.cpp, sync_replay_test.cpp): a home
// whose agent quill syncs to a bare remote on disk, another machine's clone of it, and the git
// runs a test logged, read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/decision.hpp>
#include <orv/sync/replay.hpp>
#include <orv/sync/stash.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/sync_fixtures.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/git_trace.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"

namespace orv::sync::flow {

namespace fs = std::filesystem;

using orv::testing::git_ok;
using orv::testing::git_out;
using orv::testing::read_text;
using orv::testing::write_text;
using owlery::SyncSettings;
using owlery::SyncState;

inline const std::vector<std::string> kIdentity = {"-c", "user.name=Other Writer", "-c",
                                                   "user.email=other@example.invalid"};

inline std::vector<std::string> with_identity(std::vector<std::string> args) {
    args.insert(args.begin(), kIdentity.begin(), kIdentity.end());
    return args;
}

inline std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The git subcommand of one logged run: the first word after the "-C <dir>" and "-c <setting>"
// pairs that may lead the line.
inline std::string subcommand_of(const std::string& line) {
    const std::vector<std::string> words = words_of(line);
    std::size_t i = 0;
    while (i + 1 < words.size() && (words[i] == "-C" || words[i] == "-c")) {
        i += 2;
    }
    return i < words.size() ? words[i] : std::string();
}

// Runs that can only come from the sync (none of them is part of a worktree ensure or a commit).
inline std::vector<std::string> sync_runs(const std::vector<std::string>& runs) {
    static const std::set<std::string> kSyncCommands = {"stash",   "fetch",        "rebase",
                                                        "push",    "for-each-ref", "rev-list",
                                                        "ls-tree", "reset",        "merge-base"};
    std::vector<std::string> found;
    for (const std::string& run : runs) {
        if (kSyncCommands.contains(subcommand_of(run))) {
            found.push_back(run);
        }
    }
    return found;
}

inline std::vector<std::string> runs_of(const std::vector<std::string>& runs,
                                        std::string_view command) {
    std::vector<std::string> found;
    for (const std::string& run : runs) {
        if (subcommand_of(run) == command) {
            found.push_back(run);
        }
    }
    return found;
}

// The order of the sync's stash (push only), fetch, rebase and push runs.
inline std::vector<std::string> sync_order(const std::vector<std::string>& runs) {
    std::vector<std::string> order;
    for (const std::string& run : sync_runs(runs)) {
        const std::string command = subcommand_of(run);
        const std::vector<std::string> words = words_of(run);
        const bool stash_push =
            command == "stash" && words.end() != std::find(words.begin(), words.end(), "push");
        if (stash_push || command == "fetch" || command == "rebase" || command == "push") {
            order.push_back(command + (command == "rebase" ? " " + words.back() : ""));
        }
    }
    return order;
}

// The one place a sync can begin: a commit that succeeded. The test process works in a directory
// of its own (the commit stamp describes the current directory; one test moves it on purpose).
class SyncFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(cwd_);
        fs::current_path(cwd_);
        scenario::init_bare_remote(remote_);
    }
    void TearDown() override { fs::current_path(original_cwd_); }

    void save_settings(SyncState state, std::optional<std::string> url) {
        SyncSettings settings;
        settings.state = state;
        settings.remote_url = std::move(url);
        ASSERT_TRUE(owlery::save_sync_settings(settings).has_value());
    }
    void enable_sync() { save_settings(SyncState::Enabled, remote_url()); }

    std::string remote_url() const { return platform::path_to_utf8_lossy(remote_); }
    // Every origin URL the worktree's configuration holds, as a path: compared as a path, since
    // git may give back another form of the same path (forward slashes on Windows).
    fs::path origin_urls(const fs::path& worktree) const {
        return platform::path_from_utf8(
            git_out(worktree, {"config", "--get-all", "remote.origin.url"}));
    }

    fs::path ensure(std::string_view id = "quill") {
        auto worktree = tracked::ensure_agent_worktree(id);
        EXPECT_TRUE(worktree.has_value()) << tracked::debug(worktree.error());
        return worktree.value_or(fs::path());
    }

    void commit(const std::string& file, const std::string& content, const std::string& message,
                std::string_view id = "quill") {
        write_text(owlery::agent_worktree_dir(id) / file, content);
        auto committed = tracked::commit_agent_payload(id, std::vector<std::string>{file}, message);
        ASSERT_TRUE(committed.has_value()) << tracked::debug(committed.error());
    }

    // For a case of a table that needs a home of its own: a fresh remote beside it, and sync
    // switched on towards that remote.
    void sync_to_a_remote_in(const orv::testing::TestHome& home) {
        remote_ = home.root() / "remote.git";
        scenario::init_bare_remote(remote_);
        enable_sync();
    }

    // A clone of the remote's agent branch, made under `root`, that another machine writes to.
    fs::path clone_into(const fs::path& root) {
        const fs::path clone = root / "other";
        EXPECT_TRUE(git_ok(root, {"clone", "-q", "-b", "a-quill", remote_url(),
                                  platform::path_to_utf8_lossy(clone)}));
        return clone;
    }
    fs::path other_clone() { return clone_into(home_.root()); }
    void push_from(const fs::path& clone, const std::string& message) {
        ASSERT_TRUE(git_ok(clone, {"add", "-A"}));
        ASSERT_TRUE(git_ok(clone, with_identity({"commit", "-q", "-m", message})));
        ASSERT_TRUE(git_ok(clone, {"push", "-q", "origin", "a-quill"}));
    }

    std::string remote_log() const { return scenario::remote_log(remote_, "a-quill"); }
    std::string remote_file(const std::string& file) const {
        return git_out(remote_, {"show", "a-quill:" + file});
    }

    // Ensuring the worktree and committing make no sync git run and wire no remote.
    void expect_no_sync_git() {
        orv::testing::LoggingGit git;
        const fs::path worktree = ensure();
        ASSERT_NO_FATAL_FAILURE(commit("test.md", "one\n", "payload"));
        const std::vector<std::string> runs = git.runs();
        EXPECT_EQ(sync_runs(runs), std::vector<std::string>{});
        EXPECT_EQ(runs_of(runs, "remote"), std::vector<std::string>{});
        EXPECT_EQ(git_out(worktree, {"remote"}), "");
        EXPECT_EQ(remote_log(), "");
    }

    // What an agent has not committed yet: a changed file, an untracked file in a new directory.
    static void leave_work_in_progress(const fs::path& worktree) {
        write_text(worktree / "draft.txt", "not yet committed\n");
        fs::create_directories(worktree / "scratch");
        write_text(worktree / "scratch" / "idea.txt", "untracked idea\n");
    }
    void expect_work_in_progress_back_and_pushed(const fs::path& worktree) {
        EXPECT_EQ(read_text(worktree / "draft.txt"), "not yet committed\n");
        EXPECT_EQ(read_text(worktree / "scratch" / "idea.txt"), "untracked idea\n");
        EXPECT_EQ(git_out(worktree, {"stash", "list"}), "");
        EXPECT_NE(remote_log().find("payload"), std::string::npos);
        EXPECT_EQ(git_out(remote_, {"rev-parse", "a-quill"}),
                  git_out(worktree, {"rev-parse", "HEAD"}));
        expect_clean_record(owlery::load_sync_settings());
    }

    static void expect_clean_record(const SyncSettings& settings) {
        EXPECT_EQ(settings.state, SyncState::Enabled);
        EXPECT_EQ(settings.consecutive_failures, 0u) << settings.last_failure_reason.value_or("");
        EXPECT_EQ(settings.last_failure_ts, std::nullopt);
        EXPECT_EQ(settings.last_failure_reason, std::nullopt);
        EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
    }

    fs::path original_cwd_ = fs::current_path();
    orv::testing::TestHome home_;
    fs::path cwd_ = home_.root() / "work" / "elsewhere";
    fs::path remote_ = home_.root() / "remote.git";
};

}  // namespace orv::sync::flow
