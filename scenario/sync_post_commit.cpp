// End to end: with sync enabled, every payload commit of an agent reaches the configured remote
// on the agent's branch, and successful syncs leave the failure bookkeeping clean.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/platform/console.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include "common/harness.hpp"
#include "common/sync_fixtures.hpp"
#include "common/temp_dir.hpp"

namespace orv::scenario {
namespace {

namespace fs = std::filesystem;

// Gives the remote path one spelling for both the saved setting and the later search in git's
// output: "C:\t\r.git" becomes "C:/t/r.git".
std::string replace_backslashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// None, or Some("...") with the text quoted and escaped.
std::string debug_optional(const std::optional<std::string>& value) {
    // Keeps a missing value apart from an empty one in failure messages: None against Some("").
    return value ? "Some(" + base::debug_quote(*value) + ")" : "None";
}

// Lines end at "\n" (a "\r" before it is dropped); the last one need not end with "\n".
std::size_t count_lines_containing(std::string_view text, std::string_view marker) {
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // With no line break left, end is npos and substr takes the whole remainder as the last
        // line.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        count += contains(line, marker) ? 1 : 0;
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would never end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return count;
}

void write_payload(const fs::path& file, std::string_view content) {
    if (auto written = platform::write_file(file, content); !written) {
        abort_test("cannot write " + path_text(file) + ": " + written.error().message());
    }
}

// Commits test.md for the agent "quill", so write_payload must have put the new content in that
// agent's worktree first. The failure text only heads the abort message.
void commit_payload(std::string_view message, std::string_view failure) {
    const std::vector<std::string> paths = {"test.md"};
    if (auto committed = tracked::commit_agent_payload("quill", paths, message); !committed) {
        abort_test(std::string(failure) + ": " + tracked::debug(committed.error()));
    }
}

void sync_post_commit_scenario() {
    if (!git_available()) {
        // Skipping is a plain return, so a machine without git counts this test as passed.
        platform::write_stderr("skip sync_post_commit_updates_remote: git not on PATH\n");
        return;
    }
    // Declared before the guard so that it is destroyed after it: ORV_HOME gets its earlier value
    // back before the directory it pointed to is deleted. This order also holds when abort_test
    // unwinds the body.
    TempDir temp;
    HomeEnvGuard home(temp.path());

    const fs::path remote = temp.path() / "fake-remote.git";
    init_bare_remote(remote);
    const std::string remote_url = replace_backslashes(platform::path_to_utf8_lossy(remote));

    // Saved after ORV_HOME is redirected, so the record lands in the temporary home, and before
    // the worktree is made, because the check on origin below expects the worktree to be wired
    // from these settings.
    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote_url;
    if (auto saved = owlery::save_sync_settings(settings); !saved) {
        abort_test("save_sync_settings failed: " + saved.error().message());
    }

    auto ensured = tracked::ensure_agent_worktree("quill");
    if (!ensured) {
        abort_test("ensure worktree: " + tracked::debug(ensured.error()));
    }
    const fs::path worktree = *ensured;

    // The exit status is not looked at: if git fails, the expected text is missing from its output
    // and the check below aborts.
    const std::string remotes = base::decode_utf8_lossy(git_in(worktree, {"remote", "-v"}).out);
    if (!contains(remotes, "origin") || !contains(remotes, remote_url)) {
        abort_test("Enabled state must wire origin = remote_url on the worktree; got: " + remotes);
    }

    write_payload(worktree / "test.md", "phase 35 test\n");
    commit_payload("phase 35 test", "commit_agent_payload must succeed");

    // Checking the local commit before the remote tells a payload that was never committed from
    // one that was committed but not pushed.
    const std::string local_log =
        base::decode_utf8_lossy(git_in(worktree, {"log", "-1", "--oneline"}).out);
    if (!contains(local_log, "phase 35 test")) {
        abort_test("payload must be committed locally; got: " + local_log);
    }
    // Read straight after the commit call with no waiting or retrying, so the push has to be
    // finished by the time commit_agent_payload returns.
    const std::string first_remote_log = remote_log(remote, "a-quill");
    if (!contains(first_remote_log, "phase 35 test")) {
        abort_test("fake remote a-quill must show the pushed commit; got: " + first_remote_log);
    }

    // Loaded afresh because the local settings value still holds what was saved before the sync;
    // only the store can show what the sync recorded.
    const owlery::SyncSettings after_first = owlery::load_sync_settings();
    if (after_first.consecutive_failures != 0) {
        abort_test_compare(
            "successful post-commit sync must leave consecutive_failures at 0; "
            "reason=" +
                debug_optional(after_first.last_failure_reason),
            std::to_string(after_first.consecutive_failures), "0");
    }
    if (after_first.last_failure_ts) {
        abort_test("last_failure_ts must be None");
    }
    if (after_first.last_failure_reason) {
        abort_test("last_failure_reason must be None");
    }

    // The content differs from the first payload, so git has a change to commit.
    write_payload(worktree / "test.md", "phase 35 test v2\n");
    commit_payload("phase 35 test v2", "second commit_agent_payload must succeed");

    const std::string second_remote_log = remote_log(remote, "a-quill");
    // Searches for the longer message, since "phase 35 test" alone would already match the first
    // commit.
    if (!contains(second_remote_log, "phase 35 test v2")) {
        abort_test("fake remote a-quill must show the SECOND pushed commit; got: " +
                   second_remote_log);
    }
    // The first message is a prefix of the second, so one marker counts both: lines ending in
    // "phase 35 test v2" and "phase 35 test" give 2. Had the second push replaced the first
    // commit, the count would be 1. More than two matches are accepted.
    const std::size_t matching = count_lines_containing(second_remote_log, "phase 35 test");
    if (matching < 2) {
        abort_test("remote a-quill must carry both payload commits; got " +
                   std::to_string(matching) + " matching lines in: " + second_remote_log);
    }

    const owlery::SyncSettings after_second = owlery::load_sync_settings();
    if (after_second.consecutive_failures != 0) {
        abort_test_compare("second sync must also leave counters clean; reason=" +
                               debug_optional(after_second.last_failure_reason),
                           std::to_string(after_second.consecutive_failures), "0");
    }
}

// Serialised under the test lock "" for the whole body: the body changes ORV_HOME, which is
// process-wide.
TEST(Scenario, sync_post_commit_updates_remote) {
    // An abort inside the body ends only this test, so the program still reaches its exit status.
    run_serialised({""}, sync_post_commit_scenario);
}

}  // namespace
}  // namespace orv::scenario

int main(int argc, char** argv) {
    return orv::scenario::run_tests(argc, argv);
}
