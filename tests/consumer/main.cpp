// A few calls through the installed headers, against the home in ORV_HOME: what a user of the
// library does first. Prints one line per step; exits non-zero at the first surprise.

#include <orv/orv.hpp>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

static_assert(ORV_VERSION_MAJOR >= 0 && ORV_VERSION_MINOR >= 0 && ORV_VERSION_PATCH >= 0);

int main() {
    if (!orv::tracked::is_valid_id("quill") || orv::tracked::is_valid_id("no such")) {
        std::cerr << "the id rule is not the library's\n";
        return 1;
    }
    auto worktree = orv::tracked::ensure_agent_worktree("quill");
    if (!worktree) {
        std::cerr << "ensure: " << orv::tracked::message(worktree.error()) << "\n";
        return 1;
    }
    std::ofstream(*worktree / "notes.md") << "from a consumer\n";
    auto committed = orv::tracked::commit_agent_payload(
        "quill", std::vector<std::string>{"notes.md"}, "consumer commit");
    if (!committed) {
        std::cerr << "commit: " << orv::tracked::message(committed.error()) << "\n";
        return 1;
    }
    const auto settings = orv::owlery::load_sync_settings();
    std::cout << "committed on " << orv::owlery::agent_branch("quill") << "; sync "
              << orv::owlery::sync_state_text(settings.state) << "\n";
    return 0;
}
