#include "cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "cli/status_view.hpp"
#include "cli/words.hpp"
#include "common/inspect/agents.hpp"
#include "common/inspect/control.hpp"
#include "common/inspect/repair.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/tracked/errors.hpp"
#include "common/tracked/payload.hpp"
#include "platform/fs.hpp"
#include "platform/terminal.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

Now now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// git's own text ends in a newline; the line gets exactly one.
int fail(std::string_view message) {
    std::cerr << "orv: " << base::trim_end(message) << "\n";
    return 1;
}

std::string sync_line() {
    return "sync: " + describe_sync(owlery::load_sync_settings(), now());
}

bool settings_unreadable() {
    std::error_code ec;
    return fs::exists(owlery::sync_settings_path(), ec) && !owlery::read_stored_sync_settings();
}

bool is_known(std::string_view id) {
    const auto agents = inspect::known_agents();
    return std::any_of(agents.begin(), agents.end(),
                       [id](const inspect::KnownAgent& known) { return known.id == id; });
}

// Agents whose branch can be synced: those with a worktree or a branch (one known only by a
// salvage directory has neither).
std::vector<std::string> syncable_agents() {
    std::vector<std::string> ids;
    for (const inspect::KnownAgent& known : inspect::known_agents()) {
        if (known.has_worktree || known.has_branch) {
            ids.push_back(known.id);
        }
    }
    return ids;
}

// One line on a terminal, rewritten in place; nothing when nobody watches.
class Progress {
  public:
    explicit Progress(std::size_t total)
        : total_(total), shown_(total > 1 && platform::stderr_is_terminal()) {}
    void step(std::size_t index, std::string_view id) {
        if (shown_) {
            std::cerr << "\r\x1b[Ksyncing " << index + 1 << "/" << total_ << ": " << id
                      << std::flush;
        }
    }
    void clear() {
        if (shown_) {
            std::cerr << "\r\x1b[K" << std::flush;
        }
    }

  private:
    std::size_t total_;
    bool shown_;
};

std::string_view repair_words(inspect::WorktreeRepair what) {
    switch (what) {
        case inspect::WorktreeRepair::Present:
            return "worktree present";
        case inspect::WorktreeRepair::Added:
            return "worktree added from its branch";
        case inspect::WorktreeRepair::Salvaged:
            return "directory held files but was no worktree: salvaged into a new worktree";
        case inspect::WorktreeRepair::Failed:
            return "failed";
    }
    return "";
}

}  // namespace

int run_status(const std::string& agent, bool json) {
    StatusView view{owlery::home_dir(), owlery::load_sync_settings(), settings_unreadable(), {}};
    if (agent.empty()) {
        view.agents = inspect::all_agent_status();
    } else {
        auto status = inspect::agent_status(agent);
        if (!status) {
            return fail(tracked::message(status.error()));
        }
        if (!is_known(agent)) {
            return fail("no agent " + agent + " in " + platform::path_to_utf8_lossy(view.home));
        }
        view.agents.push_back(std::move(*status));
    }
    if (json) {
        std::cout << status_json(view, now()).dump(2) << "\n";
    } else {
        std::cout << status_text(view, now());
    }
    return 0;
}

int run_sync_enable(const std::string& url) {
    auto enabled = inspect::enable_sync(url);
    if (!enabled) {
        return fail(tracked::message(enabled.error()));
    }
    std::cout << "sync enabled to " << url << "\n";
    if (*enabled) {
        std::cout << "origin re-pointed from " << **enabled << "\n";
    }
    return 0;
}

int run_sync_disable() {
    if (auto disabled = inspect::disable_sync(); !disabled) {
        return fail(disabled.error().message());
    }
    std::cout << sync_line() << "\n";
    return 0;
}

int run_sync_now(const std::vector<std::string>& agents) {
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (settings.state != owlery::SyncState::Enabled) {
        return fail("nothing synced: " + describe_sync(settings, now()));
    }
    const std::vector<std::string> ids = agents.empty() ? syncable_agents() : agents;
    if (ids.empty()) {
        std::cout << "no agents to sync\n";
        return 0;
    }
    Progress progress(ids.size());
    int code = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        progress.step(i, ids[i]);
        auto synced = inspect::sync_agent_now(ids[i]);
        progress.clear();
        if (!synced) {
            code = fail(ids[i] + ": " + tracked::message(synced.error()));
        } else if (*synced == sync::SyncRun::Off) {
            code = fail(ids[i] + ": not synced, sync stopped");
        } else {
            std::cout << ids[i] << ": pushed\n";
        }
    }
    std::cout << sync_line() << "\n";
    return code;
}

int run_commit(const std::string& agent, const std::vector<std::string>& paths,
               const std::string& message) {
    if (auto committed = tracked::commit_agent_payload(agent, paths, message); !committed) {
        return fail(tracked::message(committed.error()));
    }
    std::cout << "committed to " << owlery::agent_branch(agent) << "\n";
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    if (settings.state == owlery::SyncState::Enabled ||
        settings.state == owlery::SyncState::Failing) {
        std::cout << "sync: " << describe_sync(settings, now()) << "\n";
    }
    return 0;
}

int run_repair() {
    auto repaired = inspect::repair_home();
    if (!repaired) {
        return fail(tracked::message(repaired.error()));
    }
    const std::string repository = platform::path_to_utf8_lossy(repaired->repository);
    std::cout << "repository: " << (repaired->bootstrapped ? "created " : "present ") << repository
              << "\n";
    int code = 0;
    if (repaired->migration_error) {
        code = fail("legacy layout: " + *repaired->migration_error);
    } else if (repaired->migrated > 0) {
        std::cout << "legacy layout: migrated " << repaired->migrated << " agents\n";
    } else {
        std::cout << "legacy layout: nothing to migrate\n";
    }
    for (const inspect::AgentRepair& agent : repaired->agents) {
        if (agent.error) {
            code = fail(agent.id + ": " + *agent.error);
            continue;
        }
        std::cout << agent.id << ": " << repair_words(agent.worktree)
                  << (agent.cleared_stale_lock ? "; removed a stale index.lock" : "") << "\n";
    }
    if (repaired->agents.empty()) {
        std::cout << "no agents\n";
    }
    for (const inspect::RepairCheck& check : repaired->checks) {
        if (check.outcome == inspect::CheckOutcome::Fixed) {
            std::cout << check.what << ": " << check.detail << "\n";
        } else if (check.outcome == inspect::CheckOutcome::StillWrong) {
            code = fail(check.what + ": " + check.detail + "; next: " + check.next_step);
        }
    }
    return repaired->still_broken() ? 1 : code;
}

}  // namespace orv::cli
