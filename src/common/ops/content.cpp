/*
 * Answers questions about what an agent's branch and worktree hold: a file or directory as it
 * stood at a commit, and the difference between two commits or between a commit and the worktree's
 * files. Paths pass through worktree_path, which reduces them to names relative to the worktree's
 * top, and commit names through resolve_agent_commit, which accepts only what the agent's branch
 * reaches. The resulting names and full ids go to git in the bare seed repository, or in the
 * worktree when a diff has no second commit. The NUL-separated output is then cut into records by
 * the parsers here. Failures come back as a ContentError, either a refusal or a git error, which
 * message() turns into a sentence.
 */
#include <orv/ops/content.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <orv/base/utf8.hpp>
#include <orv/git/runner.hpp>
#include <orv/ops/git_view.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::ops {
namespace {

namespace fs = std::filesystem;

using Refused = ContentRefused::Why;

// Copies both views into strings, so the refusal may outlive the caller's arguments. Returning
// std::unexpected lets functions with different value types share it.
std::unexpected<ContentError> refused(Refused why, std::string_view commit, std::string_view path) {
    return std::unexpected(
        ContentError(ContentRefused{why, std::string(commit), std::string(path)}));
}

std::unexpected<ContentError> git_failed(const git::GitError& error) {
    return std::unexpected(ContentError(tracked::tracked_error_from_git(error)));
}

// Lowered first, so ".GIT" and ".Git" count too: on a file system that ignores case they name the
// same directory.
bool is_git_dir_name(const fs::path& part) {
    return base::ascii_lower(platform::path_to_utf8_lossy(part)) == ".git";
}

// The relative path `path` names inside `top`, compared as text, or nothing when it is not inside.
std::optional<fs::path> inside(const fs::path& path, const fs::path& top) {
    // With top "/w", "/w/a/../b" gives "b" and "/w" itself gives ".", while "/w2/x" gives
    // "../w2/x" and is turned away. The result is empty when the two share no root.
    const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative;
}

// A relative path is taken from the worktree's top, not from the process's current directory. Any
// other path must lie inside the worktree, first as written and then with links resolved.
std::optional<fs::path> relative_to_worktree(const fs::path& path, const fs::path& worktree) {
    // On Windows "C:x" and "\x" are not absolute, yet they do not start from the worktree either,
    // so a path with any root goes to the comparison below.
    if (!path.is_absolute() && !path.has_root_name() && !path.has_root_directory()) {
        // The leading "." makes an empty path normalise to ".", the top, instead of staying empty.
        // Climbing out shows as a first part of "..": "a/../../b" becomes "../b".
        const fs::path normal = (fs::path(".") / path).lexically_normal();
        if (!normal.empty() && *normal.begin() == "..") {
            return std::nullopt;
        }
        return normal;
    }
    if (auto found = inside(path, worktree)) {
        return found;
    }
    // The home may be reached through a link (or the path through another one): compared as the
    // file system resolves both, what exists of them.
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist, as with a file since deleted
    // from the worktree but present at an older commit.
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path real_top = fs::weakly_canonical(worktree, ec);
    if (ec) {
        return std::nullopt;
    }
    return inside(real_path, real_top);
}

std::uint64_t parse_count(std::string_view text, bool& ok) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "12" passes, while "-", an empty text, "12x" and a
    // value too large for 64 bits clear `ok`, and the returned value then means nothing.
    ok = error == std::errc() && end == text.data() + text.size();
    return value;
}

// "HEAD" (and what follows it: "HEAD~2", "HEAD^") names the agent's branch: the names are
// resolved in the bare repository, whose own HEAD is main's.
std::string agent_revision(std::string_view id, std::string_view name) {
    const std::string branch = "refs/heads/" + owlery::agent_branch(id);
    if (name == "HEAD" || name == "@") {
        return branch;
    }
    // Reading name[4] is in range because "HEAD" alone returned above, so a name starting with it
    // has at least five characters. "HEAD~2" becomes the branch's ref followed by "~2"; a branch
    // called "HEADER" is left alone.
    if (name.starts_with("HEAD") && (name[4] == '~' || name[4] == '^' || name[4] == '@')) {
        return branch + std::string(name.substr(4));
    }
    return std::string(name);
}

// False has two meanings: with `problem_or_empty` still empty the branch is absent, otherwise git
// could not be asked and the text says why. for-each-ref succeeds with no output when nothing
// matches, so absence is read from the empty list and not from a failure.
bool branch_exists(const fs::path& seed, std::string_view id, std::string& problem_or_empty) {
    auto listed =
        run_view(git::Place::Bare, seed,
                 {"for-each-ref", "--format=%(refname)", "refs/heads/" + owlery::agent_branch(id)});
    if (!listed) {
        problem_or_empty = git::message(listed.error());
        return false;
    }
    return !listed->empty();
}

// Modes as ls-tree prints them, six digits with the leading zero. Whatever is not named here,
// "100644" above all, counts as a plain file.
EntryKind kind_of_mode(std::string_view mode) {
    if (mode == "040000") {
        return EntryKind::Directory;
    }
    if (mode == "120000") {
        return EntryKind::Link;
    }
    if (mode == "160000") {
        return EntryKind::Submodule;
    }
    if (mode == "100755") {
        return EntryKind::Executable;
    }
    return EntryKind::File;
}

// One record of "ls-tree -z": "<mode> <type> <object>\t<name>".
struct TreeRecord {
    std::string mode;
    std::string object;
    std::string name;
};

// With "-z" git leaves names unquoted, so they are taken as they are. Pieces without a tab or
// without three fields before it are skipped, such as an empty piece after the last NUL.
std::vector<TreeRecord> tree_records(std::string_view listed) {
    std::vector<TreeRecord> records;
    for (std::string_view record : base::split(listed, '\0')) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        // Only the part before the first tab is split on blanks, so a name may hold blanks or
        // tabs: "100644 blob 1f2e\ta b.txt" keeps "a b.txt" whole. The type, head[1], is dropped
        // because the mode already tells the kind.
        const std::vector<std::string_view> head = base::split(record.substr(0, tab), ' ');
        if (head.size() != 3) {
            continue;
        }
        records.push_back(
            {std::string(head[0]), std::string(head[2]), std::string(record.substr(tab + 1))});
    }
    return records;
}

std::string base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string message(const ContentError& error) {
    if (const auto* failed = std::get_if<tracked::TrackedError>(&error)) {
        return tracked::message(*failed);
    }
    const auto& refusal = std::get<ContentRefused>(error);
    switch (refusal.why) {
        case Refused::OutsideWorktree:
            return refusal.path + " is outside the agent's worktree";
        case Refused::UnknownCommit:
            return "no commit " + refusal.commit;
        case Refused::NotInHistory:
            return refusal.commit + " is not in the agent's history";
        case Refused::NotAtCommit:
            return refusal.path + " did not exist at " + refusal.commit;
        case Refused::NoWorktree:
            return "the agent has no worktree";
        case Refused::NoCommits:
            return "the agent has no commits yet";
    }
    return {};
}

// Gives the path as git names it, parts joined by "/" on every platform, and an empty string for
// the top itself: "./docs//a.md/" becomes "docs/a.md". The path need not exist, since it may be
// asked for at an older commit.
std::expected<std::string, ContentRefused> worktree_path(std::string_view id,
                                                         std::string_view path) {
    const auto outside = [&] {
        return std::unexpected(ContentRefused{Refused::OutsideWorktree, {}, std::string(path)});
    };
    // A NUL would end the name where git reads it.
    if (path.find('\0') != std::string_view::npos) {
        return outside();
    }
    const auto relative =
        relative_to_worktree(platform::path_from_utf8(path), owlery::layout_location().agent(id));
    if (!relative) {
        return outside();
    }
    std::string named;
    for (const fs::path& part : *relative) {
        if (part.empty() || part == ".") {
            continue;  // a trailing "/", or the top itself
        }
        // Checked for each part, so a ".git" deeper in the tree is refused as well as the one at
        // the top.
        if (part == ".." || is_git_dir_name(part)) {
            return outside();
        }
        named += (named.empty() ? "" : "/") + platform::path_to_utf8_lossy(part);
    }
    return named;
}

// Resolves the name to a full id, then asks whether the agent's branch contains it. The second
// step matters because the bare repository also holds commits outside this branch, main's for one,
// which resolve just as well.
std::expected<ResolvedCommit, ContentError> resolve_agent_commit(std::string_view id,
                                                                 std::string_view name) {
    // Comes first because the id becomes part of a ref name in the git arguments below.
    if (auto refusal = tracked::id_refusal(id)) {
        return std::unexpected(ContentError(tracked::TrackedError(*refusal)));
    }
    const fs::path seed = owlery::layout_location().seed();
    // Without a seed repository there is nothing to resolve against, which is reported as an agent
    // without commits and not as a git failure.
    if (!platform::exists_following_links(seed / "HEAD")) {
        return refused(Refused::NoCommits, name, {});
    }
    // "--end-of-options": a name that begins with "-" is a name, never an option.
    auto full = run_view(git::Place::Bare, seed,
                         {"rev-parse", "--verify", "--quiet", "--end-of-options",
                          agent_revision(id, name) + "^{commit}"});
    if (!full) {
        // A non-zero exit is git's answer that the name does not resolve to a commit; any other
        // error means the run itself went wrong and is passed on.
        if (!std::holds_alternative<git::NonZeroExit>(full.error())) {
            return git_failed(full.error());
        }
        std::string problem;
        // Asked only after a failed lookup, to tell an agent that has no branch yet from a
        // mistyped commit name.
        if (!branch_exists(seed, id, problem)) {
            if (!problem.empty()) {
                return std::unexpected(ContentError(tracked::GitFailed{problem}));
            }
            return refused(Refused::NoCommits, name, {});
        }
        return refused(Refused::UnknownCommit, name, {});
    }
    const std::string branch = "refs/heads/" + owlery::agent_branch(id);
    // A commit counts as its own ancestor, so the branch's tip passes.
    if (auto ancestor =
            run_view(git::Place::Bare, seed, {"merge-base", "--is-ancestor", *full, branch});
        !ancestor) {
        if (std::holds_alternative<git::NonZeroExit>(ancestor.error())) {
            return refused(Refused::NotInHistory, name, {});
        }
        return git_failed(ancestor.error());
    }
    auto abbreviated = run_view(git::Place::Bare, seed, {"rev-parse", "--short", *full});
    // The short id is for display, so failing to get one does not fail the call: the first seven
    // digits stand in.
    return ResolvedCommit{*full, abbreviated ? *abbreviated : full->substr(0, 7)};
}

// What is filled in depends on the kind: a directory gets `entries`, a file or link gets `content`
// (for a link, the path it points to), and a submodule gets the id of its commit as `content`.
std::expected<FileAtCommit, ContentError> file_at_commit(std::string_view id,
                                                         std::string_view commit,
                                                         std::string_view path) {
    auto named = worktree_path(id, path);
    if (!named) {
        return std::unexpected(ContentError(named.error()));
    }
    auto resolved = resolve_agent_commit(id, commit);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const fs::path seed = owlery::layout_location().seed();
    // Starts out as the top directory, which has no tree entry of its own to look up. An empty
    // name therefore skips the block below and lists the commit's root tree.
    FileAtCommit file{*resolved, *named, EntryKind::Directory, {}, {}, false};
    std::string tree = resolved->commit;
    if (!named->empty()) {
        // "--literal-pathspecs" keeps a name such as "a*.txt" from acting as a pattern.
        auto listed = run_view(git::Place::Bare, seed,
                               {"--literal-pathspecs", "ls-tree", "-z", "--full-tree",
                                resolved->commit, "--", *named});
        if (!listed) {
            return git_failed(listed.error());
        }
        const std::vector<TreeRecord> records = tree_records(*listed);
        // ls-tree lists what the path matches; only an entry of exactly that name is the path.
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const TreeRecord& r) { return r.name == *named; });
        if (found == records.end()) {
            return refused(Refused::NotAtCommit, commit, path);
        }
        file.kind = kind_of_mode(found->mode);
        tree = found->object;
        // The object is a commit of the submodule's own repository, so it is not read as a blob
        // here; its id is all there is to give.
        if (file.kind == EntryKind::Submodule) {
            file.content = found->object;
            return file;
        }
        if (file.kind != EntryKind::Directory) {
            auto bytes =
                run_view(git::Place::Bare, seed, {"cat-file", "blob", found->object}, true);
            if (!bytes) {
                return git_failed(bytes.error());
            }
            file.content = std::move(*bytes);
            const std::string_view head = std::string_view(file.content).substr(0, 8000);
            // A NUL among the first 8000 bytes marks the content as binary; a later one goes
            // unnoticed. Shorter content is searched whole.
            file.binary = head.find('\0') != std::string_view::npos;
            return file;
        }
    }
    // Lists one level only: subdirectories appear as entries and are not descended into.
    auto entries = run_view(git::Place::Bare, seed, {"ls-tree", "-z", tree});
    if (!entries) {
        return git_failed(entries.error());
    }
    for (const TreeRecord& record : tree_records(*entries)) {
        file.entries.push_back({base_name(record.name), kind_of_mode(record.mode)});
    }
    return file;
}

// Reads one record. With `rest`, the text may hold several, each introduced by the byte 0x1e:
// reading stops before the next one and `*rest` views what is left, so it lives only as long as
// the buffer behind `text`. The text has to start past its own 0x1e, or no file is read and
// `*rest` is the whole text again.
Changes parse_changes(std::string_view text, bool with_patch, std::string_view* rest) {
    Changes changes;
    std::size_t at = 0;
    // The files: "<added>\t<removed>\t<path>\0" each, "-" for the counts of a binary file.
    while (at < text.size() && text[at] != '\0' && !(rest != nullptr && text[at] == '\x1e')) {
        // The two min() calls cover a last record without its NUL: find() then gives npos, and
        // `at` ends at the text's size, never past it.
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string_view record = text.substr(at, end - at);
        at = std::min(end + 1, text.size());
        const std::size_t first = record.find('\t');
        const std::size_t second =
            first == std::string_view::npos ? first : record.find('\t', first + 1);
        // One test covers both missing tabs, since `second` takes over npos from `first`. The path
        // is everything after the second tab, so it may contain tabs itself.
        if (second == std::string_view::npos) {
            continue;
        }
        FileStat stat{base::decode_utf8_lossy(record.substr(second + 1)), std::nullopt,
                      std::nullopt};
        bool added_ok = false;
        bool removed_ok = false;
        const std::uint64_t added = parse_count(record.substr(0, first), added_ok);
        const std::uint64_t removed =
            parse_count(record.substr(first + 1, second - first - 1), removed_ok);
        // Both counts are set or neither: "12\t3\ta.cpp" gives 12 and 3, while "-\t-\tlogo.png"
        // leaves both empty, which keeps a binary file distinct from one with 0 changed lines.
        if (added_ok && removed_ok) {
            stat.added = added;
            stat.removed = removed;
        }
        changes.files.push_back(std::move(stat));
    }
    // An empty record ends the files when a patch follows them.
    if (with_patch && at < text.size() && text[at] == '\0') {
        ++at;
        // The patch runs to the next record, which starts a line of its own: no line of a patch
        // starts with that byte (its lines start with a blank, "+", "-", "\\" or a header word).
        std::size_t end = text.size();
        if (rest != nullptr) {
            const std::size_t next = text.find("\n\x1e", at);
            // The extra 1 keeps the closing newline in the patch and leaves `at` on the 0x1e byte
            // that begins the next record.
            end = next == std::string_view::npos ? text.size() : next + 1;
        }
        changes.patch = std::string(text.substr(at, end - at));
        at = end;
    }
    if (rest != nullptr) {
        *rest = text.substr(at);
    }
    return changes;
}

// Compares `from`, the branch's tip unless given, with `to`, or with the files in the agent's
// worktree when `to` is absent. Paths and commits are checked before the diff runs, so a bad one
// is refused with its own reason.
std::expected<Difference, ContentError> agent_diff(std::string_view id,
                                                   const DiffRequest& request) {
    std::vector<std::string> paths;
    for (const std::string& path : request.paths) {
        auto named = worktree_path(id, path);
        if (!named) {
            return std::unexpected(ContentError(named.error()));
        }
        // The top names everything.
        paths.push_back(named->empty() ? "." : *named);
    }
    auto from = resolve_agent_commit(id, request.from.value_or("HEAD"));
    if (!from) {
        return std::unexpected(from.error());
    }
    Difference difference{*from, std::nullopt, {}};
    // Order matters in this list: options, then `from`, then `to`, then "--" and the paths.
    // Swapping the commits would turn additions into removals.
    std::vector<std::string> args = diff_arguments("diff", request.patch);
    args.push_back(from->commit);
    fs::path where = owlery::layout_location().seed();
    if (request.to) {
        auto to = resolve_agent_commit(id, *request.to);
        if (!to) {
            return std::unexpected(to.error());
        }
        difference.to = *to;
        args.push_back(to->commit);
    } else {
        where = owlery::layout_location().agent(id);
        // Only a diff against the files needs a worktree; two commits can be compared in the seed
        // repository without one.
        if (!tracked::worktree_admin_dir(where)) {
            return refused(Refused::NoWorktree, {}, {});
        }
    }
    // Ends the revisions, so a path that looks like a branch or an option is still read as a path.
    // With no paths after it, the diff covers everything.
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    auto listed = run_view(request.to ? git::Place::Bare : git::Place::Worktree, where,
                           std::move(args), true);
    if (!listed) {
        return git_failed(listed.error());
    }
    difference.changes = parse_changes(*listed, request.patch);
    return difference;
}

}  // namespace orv::ops
