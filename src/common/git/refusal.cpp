#include <orv/git/refusal.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <orv/base/utf8.hpp>
#include <orv/git/ownership.hpp>

namespace orv::git {

namespace {

bool holds(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool holds_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [text](std::string_view part) { return holds(text, part); });
}

// The lines of a text, each without its "\r" (ssh ends its lines with "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// What a server says of a repository it does not have: the markers of the hosting services
// ("Repository not found", "remote: Repository ..."), the HTTP status, and git's own line for a
// smart-HTTP 404, "fatal: repository '<url>' not found". A repository missing on a plain ssh
// server reads "'<path>' does not appear to be a git repository", as does a local path that is
// not mounted right now: that is NotARepository, since what stops the sync must outlast its cause.
bool says_remote_missing(std::string_view text) {
    if (holds_any(text,
                  {"Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"})) {
        return true;
    }
    constexpr std::string_view kStart = "fatal: repository '";
    constexpr std::string_view kEnd = "' not found";
    const std::vector<std::string_view> lines = lines_of(text);
    return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
        return line.size() >= kStart.size() + kEnd.size() && line.starts_with(kStart) &&
               line.ends_with(kEnd);
    });
}

// What git says when it will not add a worktree over what is there, in any case: git has
// capitalised some of these messages over the years.
bool says_lowered(std::string_view text, std::string_view part) {
    return holds(base::ascii_lower(text), part);
}

struct Rule {
    Refusal kind;
    bool (*fits)(std::string_view text);
};

// In the order of Refusal: the first rule that fits decides.
constexpr std::array kRules = {
    Rule{Refusal::DubiousOwnership,
         [](std::string_view text) { return dubious_ownership(text).has_value(); }},
    Rule{Refusal::RemoteMissing, says_remote_missing},
    Rule{Refusal::CredentialsNeeded,
         [](std::string_view text) {
             return holds_any(text, {"terminal prompts disabled", "could not read Username",
                                     "could not read Password"});
         }},
    Rule{Refusal::CredentialsRefused,
         [](std::string_view text) { return holds(text, "Authentication failed"); }},
    Rule{Refusal::HostKeyUnknown,
         [](std::string_view text) { return holds(text, "Host key verification failed"); }},
    Rule{Refusal::KeyRefused,
         [](std::string_view text) { return holds(text, "Permission denied ("); }},
    Rule{Refusal::HostNotFound,
         [](std::string_view text) {
             return holds_any(text, {"Could not resolve host", "Could not resolve hostname",
                                     "Name or service not known"});
         }},
    Rule{Refusal::HostUnreachable,
         [](std::string_view text) {
             return holds_any(text,
                              {"Connection refused", "Connection timed out", "Failed to connect",
                               "Network is unreachable", "No route to host"});
         }},
    Rule{Refusal::NotARepository,
         [](std::string_view text) {
             return holds_any(text, {"does not appear to be a git repository",
                                     "not a git repository", "No such file or directory"});
         }},
    Rule{Refusal::PushNotFastForward,
         [](std::string_view text) {
             return holds(text, "[rejected]") &&
                    holds_any(text, {"(fetch first)", "(non-fast-forward)"});
         }},
    Rule{Refusal::PushDeclinedByHook,
         [](std::string_view text) {
             return holds(text, "[remote rejected]") && holds(text, "hook declined");
         }},
    Rule{
        Refusal::PushRejected,
        [](std::string_view text) {
            return holds_any(text, {"[rejected]", "[remote rejected]", "failed to push some refs"});
        }},
    Rule{Refusal::NothingToStash,
         [](std::string_view text) { return holds(text, "No local changes to save"); }},
    Rule{Refusal::AlreadyExists,
         [](std::string_view text) { return says_lowered(text, "already exists"); }},
    Rule{Refusal::AlreadyUsedByWorktree,
         [](std::string_view text) { return says_lowered(text, "already used by worktree"); }},
    Rule{Refusal::UnmergedPaths,
         [](std::string_view text) {
             return holds_any(text, {"needs merge", "unmerged files",
                                     "resolve your current index first", "could not apply"});
         }},
    // git reads the index before anything else, and says so in one of these when it cannot.
    Rule{Refusal::IndexCorrupt,
         [](std::string_view text) {
             return holds_any(text, {"index file corrupt", "index file smaller than expected",
                                     "bad index file sha1 signature", "bad index version",
                                     "which we do not understand"});
         }},
};

constexpr std::string_view kUnreadableRemote = "fatal: Could not read from remote repository.";

}  // namespace

Refusal classify_refusal(std::string_view git_text) {
    for (const Rule& rule : kRules) {
        if (rule.fits(git_text)) {
            return rule.kind;
        }
    }
    return Refusal::Other;
}

std::optional<Refusal> refusal_of(const GitError& error) {
    if (const auto* exit = std::get_if<NonZeroExit>(&error)) {
        return classify_refusal(exit->stderr_text);
    }
    return std::nullopt;
}

bool refuses_the_branch(std::string_view git_stderr) {
    return holds(git_stderr, "[remote rejected]") &&
           !holds_any(git_stderr, {"unpacker error", "unpack failed"});
}

bool says_outside_any_repository(std::string_view git_stderr) {
    for (std::string_view line : base::split(git_stderr, '\n')) {
        if (line.starts_with("fatal: not a git repository")) {
            return true;
        }
    }
    return false;
}

bool met_a_worktree_being_added(std::string_view git_stderr) {
    for (std::string_view line : base::split(git_stderr, '\n')) {
        if (line.starts_with("fatal: bad object worktrees/") && line.ends_with("/HEAD")) {
            return true;
        }
    }
    return false;
}

std::optional<std::string_view> verdict_line(std::string_view git_stderr) {
    std::optional<std::string_view> found;
    for (std::string_view line : lines_of(git_stderr)) {
        if (line.starts_with("fatal:") || line.starts_with("error:")) {
            found = line;
        }
    }
    return found;
}

std::optional<std::string> telling_line(std::string_view git_stderr) {
    std::vector<std::string_view> lines;
    for (std::string_view line : base::split(git_stderr, '\n')) {
        if (line = base::trim(line); !line.empty()) {
            lines.push_back(line);
        }
    }
    if (const auto verdict = verdict_line(git_stderr)) {
        const std::string_view line = base::trim(*verdict);
        const auto at = std::find(lines.begin(), lines.end(), line);
        if (line == kUnreadableRemote && at != lines.end() && at != lines.begin()) {
            return std::string(*(at - 1));
        }
        return std::string(line);
    }
    for (const std::string_view line : lines) {
        if (!line.starts_with("hint:")) {
            return std::string(line);
        }
    }
    return std::nullopt;
}

bool waited_for_credential_helper(std::string_view trace_events) {
    // A helper is run as "<helper> get" (git appends the operation), through the shell as one
    // string or as its words; its start and exit carry the same process's sid and child id.
    const auto asks_for_a_credential = [](const nlohmann::json& argv) {
        if (!argv.is_array() || argv.empty() || !argv.back().is_string()) {
            return false;
        }
        const std::string& last = argv.back().get_ref<const std::string&>();
        return last == "get" || (argv.size() == 1 && last.ends_with(" get"));
    };
    std::set<std::pair<std::string, std::int64_t>> waiting;
    std::size_t from = 0;
    while (from < trace_events.size()) {
        std::size_t end = trace_events.find('\n', from);
        if (end == std::string_view::npos) {
            end = trace_events.size();
        }
        const nlohmann::json event =
            nlohmann::json::parse(trace_events.substr(from, end - from), nullptr, false);
        from = end + 1;
        if (!event.is_object() || !event.contains("sid") || !event["sid"].is_string() ||
            !event.contains("child_id") || !event["child_id"].is_number_integer()) {
            continue;
        }
        const std::pair key{event["sid"].get<std::string>(), event["child_id"].get<std::int64_t>()};
        const auto kind = event.value("event", std::string());
        if (kind == "child_start" && asks_for_a_credential(event.value("argv", nlohmann::json()))) {
            waiting.insert(key);
        } else if (kind == "child_exit") {
            waiting.erase(key);
        }
    }
    return !waiting.empty();
}

}  // namespace orv::git
