#include <orv/cli/mishaps.hpp>

#include <algorithm>
#include <cctype>

#include <orv/base/utf8.hpp>

namespace orv::cli {
namespace {

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// A help text as part of a sentence: one line, its first letter small, no closing period.
std::string as_clause(std::string_view description) {
    std::string text;
    for (const char c : description) {
        if (c == '\n') {
            text += ' ';
        } else if (c != ' ' || text.empty() || text.back() != ' ') {
            text += c;
        }
    }
    text = std::string(base::trim(text));
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string list_words(const std::vector<std::string>& words, std::string_view last_joint) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text += i + 1 == words.size() ? std::string(last_joint) : std::string(", ");
        }
        text += words[i];
    }
    return text;
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string mishap_text(const Mishap& mishap) {
    return mishap.next.empty() ? mishap.what : mishap.what + ". " + mishap.next;
}

Mishap usage_needs(std::string_view command, std::string_view what, std::string_view description) {
    const std::string clause = as_clause(description);
    return {"`" + std::string(command) + "` needs " + std::string(what) +
                (clause.empty() ? "" : " (" + clause + ")"),
            ""};
}

Mishap usage_needs_command(std::string_view command, const std::vector<std::string>& commands) {
    return {"`" + std::string(command) + "` needs a command: " + list_words(commands, " or "), ""};
}

Mishap usage_unknown_option(std::string_view command, std::string_view option,
                            std::string_view nearest) {
    std::string what = "`" + std::string(command) + "` has no option " + std::string(option);
    if (!nearest.empty()) {
        what += "; did you mean " + std::string(nearest) + "?";
    }
    return {what, ""};
}

Mishap usage_too_many(std::string_view command, const std::vector<std::string>& extras) {
    std::vector<std::string> words;
    for (const std::string& extra : extras) {
        words.push_back(in_quotes(extra));
    }
    return {"`" + std::string(command) + "` takes no " + (extras.size() == 1 ? "word " : "words ") +
                list_words(words, " and ") + " there",
            ""};
}

Mishap usage_needs_value(std::string_view command, std::string_view option,
                         std::string_view value) {
    return {std::string(option) + " of `" + std::string(command) + "` needs " +
                (value.empty() ? std::string("a value") : std::string(value)) + " after it",
            ""};
}

Mishap usage_quiet_and_verbose() {
    return {"-q and -v cannot go together: -q asks for less, -v for more", ""};
}

Mishap usage_empty_message() {
    return {"the commit message is empty: say in -m MESSAGE what the commit holds, as git asks",
            ""};
}

Mishap usage_not_a_count(std::string_view option, std::string_view text) {
    return {std::string(option) + " takes a number of commits, not " + in_quotes(text), ""};
}

Mishap usage_no_stored_remote() {
    return {"no remote is stored yet: give its URL once, `orv sync enable URL`", ""};
}

Mishap usage_too_many_commits(std::string_view command) {
    return {"`" + std::string(command) +
                "` compares at most two commits; paths go after \"--\" (`orv diff ID -- PATH`)",
            ""};
}

Mishap usage_colour_when(std::string_view text) {
    return {"--color takes always, never or auto, not " + in_quotes(text), ""};
}

Mishap home_unusable(std::string_view home, HomeSource source, std::string_view reason) {
    if (home.empty()) {
        return {"orv cannot tell where its home goes: " + std::string(reason),
                "Set ORV_HOME to a directory, or give --home DIR."};
    }
    const std::string where = std::string(home);
    switch (source) {
        case HomeSource::Option:
            return {"cannot use --home " + where + ": the directory cannot be made (" +
                        std::string(reason) + ")",
                    "Give --home a directory you can create and write to."};
        case HomeSource::Environment:
            return {"cannot use the home ORV_HOME names, " + where +
                        ": the directory cannot be made (" + std::string(reason) + ")",
                    "Point ORV_HOME at a directory you can create and write to, or unset it."};
        case HomeSource::Default:
            break;
    }
    return {"cannot make the home " + where + " (" + std::string(reason) + ")",
            "Set ORV_HOME to a directory you can write to, or give --home DIR."};
}

Mishap missing_payload_file(std::string_view agent, std::string_view path) {
    return {std::string(path) + " is not in " + std::string(agent) +
                "'s worktree, nor in its last commit",
            "Paths are relative to `orv path " + std::string(agent) + "`; `orv status " +
                std::string(agent) + "` lists the files that changed."};
}

std::optional<std::string> unmatched_pathspec(std::string_view git_words) {
    constexpr std::string_view kStart = "pathspec '";
    constexpr std::string_view kEnd = "' did not match any files";
    const std::size_t start = git_words.find(kStart);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t from = start + kStart.size();
    const std::size_t end = git_words.find(kEnd, from);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(git_words.substr(from, end - from));
}

Mishap outside_worktree(std::string_view agent, std::string_view path) {
    return {std::string(path) + " is not a file of " + std::string(agent) + "'s worktree",
            "Name files relative to `orv path " + std::string(agent) +
                "`, without \"..\" out of it or into .git."};
}

Mishap unknown_commit(std::string_view agent, std::string_view commit) {
    return {"no commit " + std::string(commit) + " in " + std::string(agent) + "'s history",
            "`orv log " + std::string(agent) + "` lists its commits."};
}

Mishap not_in_history(std::string_view agent, std::string_view commit) {
    return {std::string(commit) + " is a commit, but not one of " + std::string(agent) + "'s",
            "`orv log " + std::string(agent) + "` lists its commits."};
}

Mishap not_at_commit(std::string_view agent, std::string_view path, std::string_view commit) {
    return {std::string(path) + " did not exist at " + std::string(commit),
            "`orv log " + std::string(agent) + " " + std::string(path) +
                "` lists the commits that changed it."};
}

Mishap no_worktree(std::string_view agent) {
    return {std::string(agent) + " has no worktree just now",
            "`orv repair` brings it back from its branch."};
}

Mishap no_commits(std::string_view agent) {
    return {std::string(agent) + " has no commits yet",
            "`orv commit " + std::string(agent) + " PATH... -m MESSAGE` makes its first."};
}

Mishap removed_agent(std::string_view agent) {
    return {std::string(agent) + " was removed; its branch a-" + std::string(agent) +
                " still holds its history (`orv log " + std::string(agent) + "`)",
            "`orv agent add " + std::string(agent) + "` brings it back on that branch."};
}

Mishap uncommitted_work(std::string_view agent, const std::vector<ops::WorktreeFile>& files,
                        std::size_t stash_entries) {
    constexpr std::size_t kNamed = 5;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) {
        named.push_back(files[i].path + " (" + std::string(change_word(files[i].change)) + ")");
    }
    if (files.size() > kNamed) {
        named.push_back(count_of(files.size() - kNamed, "more file", "more files"));
    }
    if (stash_entries > 0) {
        named.push_back(count_of(stash_entries, "stash entry", "stash entries") +
                        " the sync set aside");
    }
    return {std::string(agent) + " holds work nobody committed: " + list_words(named, " and "),
            "Commit what you want to keep (`orv commit " + std::string(agent) +
                " PATH... -m MESSAGE`), or add --force to lose it."};
}

Mishap unpushed_commits(std::string_view agent, std::size_t count, bool ever_pushed) {
    const std::string commits = count_of(count, "commit", "commits");
    if (ever_pushed) {
        return {"a-" + std::string(agent) + " holds " + commits + " the remote does not have",
                "`orv sync now " + std::string(agent) +
                    "` sends them first; add --force to delete them with the branch."};
    }
    return {"a-" + std::string(agent) + " holds " + commits + " that never reached a remote",
            "Keep the branch (leave out --delete-branch), or add --force to delete them with "
            "it."};
}

Mishap not_a_worktree(std::string_view agent, std::string_view dir, std::string_view detail) {
    return {std::string(dir) + " " + std::string(detail) + "; orv leaves it as it is",
            "Move what you want to keep out of it; `orv repair` then makes " + std::string(agent) +
                "'s worktree there again."};
}

Mishap no_repository_at(std::string_view path) {
    return {"there is no git repository at " + std::string(path),
            "Make one with `git init --bare " + std::string(path) +
                "`, or check the path (a disk that is not mounted, a typo)."};
}

std::string_view change_word(ops::FileChange change) {
    switch (change) {
        case ops::FileChange::Modified:
            return "modified";
        case ops::FileChange::Added:
            return "added";
        case ops::FileChange::Deleted:
            return "deleted";
        case ops::FileChange::Renamed:
            return "renamed";
        case ops::FileChange::TypeChanged:
            return "type changed";
        case ops::FileChange::Unmerged:
            return "conflict";
        case ops::FileChange::Untracked:
            return "untracked";
        case ops::FileChange::Ignored:
            return "ignored";
    }
    return "changed";
}

}  // namespace orv::cli
