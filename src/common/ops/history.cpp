#include <orv/ops/history.hpp>

#include <chrono>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProjectLine = "Project: ";

// The stamp is the message's last lines; its "Project:" line is the last one of the message.
std::optional<std::string> stamp_project(std::string_view message) {
    std::optional<std::string> project;
    for (std::string_view line : base::split(message, '\n')) {
        if (line.starts_with(kProjectLine)) {
            project = std::string(base::trim(line.substr(kProjectLine.size())));
        }
    }
    return project;
}

}  // namespace

std::expected<std::vector<HistoryEntry>, tracked::TrackedError> agent_history(
    std::string_view id, std::optional<std::string_view> path, std::size_t max_count) {
    auto checked = tracked::agent_id(id);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    // The bare repository holds every branch; a path is read from its top, as in the worktree.
    const fs::path seed = owlery::layout_location().seed();
    const std::string branch = "refs/heads/" + owlery::agent_branch(checked->text());
    if (!platform::exists_following_links(seed / "HEAD")) {
        return std::vector<HistoryEntry>{};
    }
    if (auto present = git::run_git({.place = git::Place::Bare,
                                     .dir = seed,
                                     .args = {"for-each-ref", "--format=%(refname)", branch},
                                     .limit = git::limits::kHistory});
        !present || present->empty()) {
        if (!present) {
            return std::unexpected(tracked::tracked_error_from_git(present.error()));
        }
        return std::vector<HistoryEntry>{};
    }
    std::vector<std::string> args = {"--literal-pathspecs", "log",
                                     "--format=%x1e%H%x1f%h%x1f%cI%x1f%P%x1f%s%x1f%B"};
    if (max_count > 0) {
        // One more than asked: the root commit, when reached, is left out.
        args.push_back("--max-count=" + std::to_string(max_count + 1));
    }
    args.push_back(branch);
    args.push_back("--");
    if (path) {
        args.emplace_back(*path);
    }
    auto listed = git::run_git(
        {.place = git::Place::Bare, .dir = seed, .args = args, .limit = git::limits::kHistory});
    if (!listed) {
        return std::unexpected(tracked::tracked_error_from_git(listed.error()));
    }
    std::vector<HistoryEntry> entries;
    for (std::string_view record : base::split(*listed, '\x1e')) {
        const std::vector<std::string_view> fields = base::split(record, '\x1f');
        if (fields.size() < 6 || base::trim(fields[3]).empty()) {
            continue;  // the root commit (no parent) is the repository's, not the agent's
        }
        entries.push_back(HistoryEntry{std::string(base::trim(fields[0])), std::string(fields[1]),
                                       git::in_utc(fields[2]), std::string(fields[4]),
                                       stamp_project(fields[5])});
        if (max_count > 0 && entries.size() == max_count) {
            break;
        }
    }
    return entries;
}

}  // namespace orv::ops
