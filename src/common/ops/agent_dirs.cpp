#include <orv/ops/agent_dirs.hpp>

#include <algorithm>
#include <iterator>

#include <orv/git/link_file.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/head.hpp>
#include <orv/sync/mend.hpp>
#include <orv/tracked/agent_id.hpp>

namespace orv::ops::detail {
namespace {

namespace fs = std::filesystem;

std::size_t entry_count(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// Each agent directory costs a few small file reads and looks (its .git, HEAD, the records a
// sync keeps beside them), which with thousands of agents take as long as git's pass over the
// refs: they are shared among a few threads, each taking a slice of at least this many.
constexpr std::size_t kAgentsPerThread = 256;
constexpr std::size_t kMostThreads = 4;

using NamedDirs = std::vector<std::pair<std::string, fs::path>>;

std::vector<AgentDir> look_at_agent_dirs(const NamedDirs& dirs, bool inside) {
    const std::size_t slices =
        std::clamp<std::size_t>(dirs.size() / kAgentsPerThread, 1, kMostThreads);
    const std::size_t per_slice = (dirs.size() + slices - 1) / slices;
    const auto look = [&dirs, inside](std::size_t from, std::size_t to) {
        std::vector<AgentDir> looked;
        for (std::size_t i = from; i < to; ++i) {
            looked.push_back(look_at_agent_dir(dirs[i].second, dirs[i].first, inside));
        }
        return looked;
    };
    std::vector<std::future<std::vector<AgentDir>>> others;
    for (std::size_t from = per_slice; from < dirs.size(); from += per_slice) {
        others.push_back(beside([&look, from, to = std::min(from + per_slice, dirs.size())] {
            return look(from, to);
        }));
    }
    std::vector<AgentDir> looked = look(0, std::min(per_slice, dirs.size()));
    for (auto& other : others) {
        std::vector<AgentDir> part = other.get();
        looked.insert(looked.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
    return looked;
}

}  // namespace

bool is_real_directory(const fs::directory_entry& entry) {
    std::error_code ec;
    return !entry.is_symlink(ec) && !ec && entry.is_directory(ec) && !ec;
}

// A .git the administrative directory was found from is there, so only a .git of another kind
// (a link, a file that names nothing) takes one more look.
AgentDir look_at_agent_dir(const fs::path& dir, const std::string& id, bool inside) {
    AgentDir found;
    found.looked_inside = inside;
    const std::optional<fs::path> admin = inside ? git::git_dir_of(dir) : std::nullopt;
    found.has_worktree = admin.has_value() || platform::exists_following_links(dir / ".git");
    if (inside && found.has_worktree) {
        if (admin) {
            found.branch = sync::head_branch_in(*admin);
            found.last_replay = sync::last_replay_in(*admin);
        }
        found.unfinished = sync::unfinished_in_admin(owlery::agent_branch(id), admin);
    }
    return found;
}

AgentsDir list_agents_dir(const fs::path& agents_dir, bool inside, const std::string* only) {
    AgentsDir found;
    NamedDirs agent_dirs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(agents_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = platform::path_to_utf8(it->path().filename());
        if (!name || !is_real_directory(*it)) {
            continue;
        }
        if (auto owner = salvage_dir_owner(*name)) {
            if (only == nullptr || *only == *owner) {
                const std::size_t entries = entry_count(it->path());
                if (entries > 0) {
                    found.salvage.emplace_back(*owner, SalvageDir{it->path(), entries});
                }
            }
        } else if (tracked::is_valid_id(*name) && (only == nullptr || *only == *name)) {
            agent_dirs.emplace_back(*name, it->path());
        }
    }
    std::vector<AgentDir> looked = look_at_agent_dirs(agent_dirs, inside);
    for (std::size_t i = 0; i < agent_dirs.size(); ++i) {
        found.agents[agent_dirs[i].first] = std::move(looked[i]);
    }
    std::sort(found.salvage.begin(), found.salvage.end(),
              [](const auto& a, const auto& b) { return a.second.path < b.second.path; });
    return found;
}

}  // namespace orv::ops::detail
