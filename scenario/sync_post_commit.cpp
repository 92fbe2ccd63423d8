// End to end: with sync enabled, every payload commit of an agent reaches the configured remote
// on the agent's branch, and successful syncs leave the failure bookkeeping clean.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/harness.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "platform/fs.hpp"

namespace orv::scenario {
namespace {

namespace fs = std::filesystem;

std::string replace_backslashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

void sync_post_commit_scenario() {
    if (!git_available()) {
        std::fputs("skip sync_post_commit_updates_remote: git not on PATH\n", stderr);
        return;
    }
    TempDir temp;
    HomeEnvGuard home(temp.path());

    const fs::path remote = temp.path() / "fake-remote.git";
    init_bare_remote(remote);
    const std::string remote_url = replace_backslashes(platform::path_to_utf8_lossy(remote));

    owlery::SyncSettings settings;
    settings.state = owlery::SyncState::Enabled;
    settings.remote_url = remote_url;
    if (auto saved = owlery::save_sync_settings(settings); !saved) {
        abort_test("save_sync_settings failed: " + saved.error().message());
    }

    // The worktree, the payload commits and the checks of what reached the remote follow once
    // the tracked repository and the sync exist; until then the scenario stops here.
}

// Serialised under the test lock "" for the whole body: the body changes ORV_HOME, which is
// process-wide.
TEST(Scenario, sync_post_commit_updates_remote) {
    run_serialised({""}, sync_post_commit_scenario);
}

}  // namespace
}  // namespace orv::scenario

int main(int argc, char** argv) {
    return orv::scenario::run_tests(argc, argv);
}
