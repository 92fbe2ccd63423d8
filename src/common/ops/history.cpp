#include <orv/ops/history.hpp>

#include <chrono>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/git_view.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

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

// The subject as git makes it: the message's first paragraph, its lines joined by blanks.
std::string subject_of(std::string_view message) {
    std::string subject;
    for (std::string_view line : base::split(message, '\n')) {
        line = base::trim(line);
        if (line.empty()) {
            if (!subject.empty()) {
                break;
            }
            continue;
        }
        subject += (subject.empty() ? "" : " ") + std::string(line);
    }
    return subject;
}

// The first `count` fields of `text` split at `separator`, the last one holding the rest.
std::vector<std::string_view> leading_fields(std::string_view text, char separator,
                                             std::size_t count) {
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        fields.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    fields.push_back(text);
    return fields;
}

std::vector<std::string> log_arguments(HistoryDetail detail) {
    std::vector<std::string> args =
        detail == HistoryDetail::Commits
            ? std::vector<std::string>{"--literal-pathspecs", "log", "-z", "--no-color"}
            : diff_arguments("log", detail == HistoryDetail::Patch);
    args.insert(args.end(), {std::string(kHistoryFormat), "--no-follow", "--no-show-signature",
                             "--no-decorate"});
    return args;
}

bool has_branch(const fs::path& seed, const std::string& branch,
                std::optional<git::GitError>& failure) {
    auto present =
        run_view(git::Place::Bare, seed, {"for-each-ref", "--format=%(refname)", branch});
    if (!present) {
        failure = present.error();
        return false;
    }
    return !present->empty();
}

}  // namespace

std::vector<HistoryEntry> parse_history(std::string_view text, HistoryDetail detail) {
    std::vector<HistoryEntry> entries;
    while (true) {
        const std::size_t start = text.find('\x1e');
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start + 1);
        // A message holds no NUL: the first one ends the record's own fields.
        const std::size_t end = std::min(text.find('\0'), text.size());
        const std::vector<std::string_view> fields = leading_fields(text.substr(0, end), '\x1f', 5);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!text.empty() && text.front() == '\n') {
            text.remove_prefix(1);
        }
        Changes changes;
        if (detail != HistoryDetail::Commits) {
            changes = parse_changes(text, detail == HistoryDetail::Patch, &text);
        }
        if (fields.size() < 5 || base::trim(fields[3]).empty()) {
            continue;  // the root commit (no parent) is the repository's, not the agent's
        }
        // git writes a message as it was given: text that is not UTF-8 is made so here.
        const std::string message = base::decode_utf8_lossy(base::trim_end(fields[4]));
        entries.push_back(HistoryEntry{std::string(base::trim(fields[0])), std::string(fields[1]),
                                       git::in_utc(fields[2]), subject_of(message),
                                       stamp_project(message), message, std::move(changes)});
    }
    return entries;
}

std::expected<std::vector<HistoryEntry>, tracked::TrackedError> agent_history(
    std::string_view id, std::optional<std::string_view> path, std::size_t max_count,
    HistoryDetail detail) {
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
    std::optional<git::GitError> failure;
    if (!has_branch(seed, branch, failure)) {
        if (failure) {
            return std::unexpected(tracked::tracked_error_from_git(*failure));
        }
        return std::vector<HistoryEntry>{};
    }
    std::vector<std::string> args = log_arguments(detail);
    if (max_count > 0) {
        // One more than asked: the root commit, when reached, is left out.
        args.push_back("--max-count=" + std::to_string(max_count + 1));
    }
    args.push_back(branch);
    args.push_back("--");
    if (path) {
        args.emplace_back(*path);
    }
    auto listed = git::run_git({.place = git::Place::Bare,
                                .dir = seed,
                                .args = args,
                                .limit = git::limits::kHistory,
                                .raw_output = true});
    if (!listed) {
        return std::unexpected(tracked::tracked_error_from_git(listed.error()));
    }
    std::vector<HistoryEntry> entries = parse_history(*listed, detail);
    if (max_count > 0 && entries.size() > max_count) {
        entries.resize(max_count);
    }
    return entries;
}

std::expected<HistoryEntry, ContentError> agent_commit(std::string_view id, std::string_view commit,
                                                       HistoryDetail detail) {
    auto resolved = resolve_agent_commit(id, commit);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    std::vector<std::string> args = log_arguments(detail);
    args.insert(args.end(), {"--max-count=1", resolved->commit, "--"});
    auto listed =
        run_view(git::Place::Bare, owlery::layout_location().seed(), std::move(args), true);
    if (!listed) {
        return std::unexpected(ContentError(tracked::tracked_error_from_git(listed.error())));
    }
    std::vector<HistoryEntry> entries = parse_history(*listed, detail);
    if (entries.empty()) {
        // The repository's root commit: in every agent's history, but none of its work.
        return std::unexpected(ContentError(
            ContentRefused{ContentRefused::Why::NotInHistory, std::string(commit), {}}));
    }
    return std::move(entries.front());
}

}  // namespace orv::ops
