#include "common/tracked/bootstrap.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base/utf8.hpp"
#include "common/git/runner.hpp"
#include "common/owlery/home.hpp"
#include "common/tracked/identity.hpp"
#include "common/tracked/migration.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orv::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStepLimit = 2000ms;
constexpr std::chrono::milliseconds kPruneLimit = 500ms;
// Fixed tree, identity, date and message: the root commit has the same id in every home.
constexpr std::string_view kRootMessage = "init: tracked seed";
constexpr std::string_view kRootDate = "1970-01-01T00:00:00Z";

std::expected<std::string, TrackedError> bootstrap_step(
    std::vector<std::string> args, std::optional<std::string_view> input = {}) {
    auto output = git::run_git(args, input, kStepLimit);
    if (!output) {
        return std::unexpected(tracked_error_from_git(output.error()));
    }
    return std::move(*output);
}

// commit-tree runs outside the runner: its identity and dates travel in the environment of this
// one child, which the runner does not offer.
std::expected<std::string, TrackedError> commit_root_tree(const std::string& bare,
                                                          const std::string& tree) {
    platform::LaunchSpec launch;
    launch.program = "git";
    launch.args = {"-C", bare, "commit-tree", tree, "-m", std::string(kRootMessage)};
    launch.input = platform::Stdio::Null;
    launch.extra_env = {
        {"GIT_AUTHOR_NAME", std::string(kCommitName)},
        {"GIT_COMMITTER_NAME", std::string(kCommitName)},
        {"GIT_AUTHOR_EMAIL", std::string(kCommitEmail)},
        {"GIT_COMMITTER_EMAIL", std::string(kCommitEmail)},
        {"GIT_COMMITTER_DATE", std::string(kRootDate)},
        {"GIT_AUTHOR_DATE", std::string(kRootDate)},
    };
    auto run = platform::run_to_end(launch);
    if (!run) {
        return std::unexpected(Io{run.error().error});
    }
    if (!run->status.success()) {
        return std::unexpected(GitFailed{base::decode_utf8_lossy(run->err)});
    }
    return std::string(base::trim(base::decode_utf8_lossy(run->out)));
}

std::expected<void, TrackedError> bootstrap(const fs::path& bare_path) {
    std::error_code ec;
    fs::create_directories(bare_path, ec);
    if (ec) {
        return std::unexpected(Io{base::io_error_from(ec)});
    }
    const std::string bare = platform::path_to_utf8_lossy(bare_path);
    // "--" keeps a home path that happens to begin with "-" from being read as an option.
    if (auto r = bootstrap_step({"init", "--bare", "--", bare}); !r) {
        return std::unexpected(r.error());
    }
    const std::vector<std::vector<std::string>> settings = {
        {"gc.worktreePruneExpire", "never"},
        {"core.autocrlf", "false"},
        {"core.eol", "lf"},
    };
    for (const auto& setting : settings) {
        if (auto r = bootstrap_step({"-C", bare, "config", setting[0], setting[1]}); !r) {
            return std::unexpected(r.error());
        }
    }
    auto tree = bootstrap_step({"-C", bare, "hash-object", "-t", "tree", "--stdin"}, "");
    if (!tree) {
        return std::unexpected(tree.error());
    }
    auto root = commit_root_tree(bare, std::string(base::trim(*tree)));
    if (!root) {
        return std::unexpected(root.error());
    }
    if (auto r = bootstrap_step({"-C", bare, "update-ref", "refs/heads/main", *root}); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = bootstrap_step({"-C", bare, "symbolic-ref", "HEAD", "refs/heads/main"}); !r) {
        return std::unexpected(r.error());
    }
    return {};
}

}  // namespace

void prune_worktree_records(const std::string& bare) {
    (void)git::run_git(std::vector<std::string>{"-C", bare, "worktree", "prune"}, std::nullopt,
                       kPruneLimit);
}

std::expected<fs::path, TrackedError> ensure_tracked_repo() {
    const fs::path bare_path = owlery::seed_repo_dir();
    std::error_code ec;
    if (fs::exists(bare_path / "HEAD", ec)) {
        prune_worktree_records(platform::path_to_utf8_lossy(bare_path));
        (void)migrate_legacy_layout(/*orphan_recovery=*/true);
        return bare_path;
    }
    if (auto made = bootstrap(bare_path); !made) {
        return std::unexpected(made.error());
    }
    (void)migrate_legacy_layout(/*orphan_recovery=*/false);
    return bare_path;
}

}  // namespace orv::tracked
