#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <orv/cli/words.hpp>
#include <orv/ops/agents.hpp>

// The failures a person meets on the way (a mistyped line, a file that is not there, a home that
// cannot be made, an agent that still holds work), each as what happened in orv's terms and what
// to do next, one sentence each. Pure functions of what they are given, so the README's table of
// them is pinned by a table of cases (tests/cli/words_test.cpp). The sync's own failures are
// explain_reason's (words.hpp).
namespace orv::cli {

using Mishap = ReasonWords;

// "what. Next." (or only "what" when there is no next step of its own: a usage error's is the
// usage line printed after it).
std::string mishap_text(const Mishap& mishap);

// Usage errors. `command` is how it is typed ("orv commit"); `what` an argument or option as the
// usage line writes it ("PATH...", "-m MESSAGE"); `description` its help text.
Mishap usage_needs(std::string_view command, std::string_view what, std::string_view description);
Mishap usage_needs_command(std::string_view command, const std::vector<std::string>& commands);
Mishap usage_unknown_option(std::string_view command, std::string_view option,
                            std::string_view nearest);
Mishap usage_too_many(std::string_view command, const std::vector<std::string>& extras);
Mishap usage_needs_value(std::string_view command, std::string_view option, std::string_view value);
Mishap usage_quiet_and_verbose();
Mishap usage_empty_message();
Mishap usage_not_a_count(std::string_view option, std::string_view text);
Mishap usage_no_stored_remote();
Mishap usage_too_many_commits(std::string_view command);
Mishap usage_colour_when(std::string_view text);

// Where the home was named.
enum class HomeSource { Option, Environment, Default };

// The home cannot be made (`reason`: the system's words), or (empty `home`) its place cannot be
// told at all.
Mishap home_unusable(std::string_view home, HomeSource source, std::string_view reason);

// A payload path that names no file of the worktree and none of its last commit.
Mishap missing_payload_file(std::string_view agent, std::string_view path);
// What `orv commit`'s staging said when a path named nothing: the path, else nothing.
std::optional<std::string> unmatched_pathspec(std::string_view git_words);

// An agent's content (diff, show, log).
Mishap outside_worktree(std::string_view agent, std::string_view path);
Mishap unknown_commit(std::string_view agent, std::string_view commit);
Mishap not_in_history(std::string_view agent, std::string_view commit);
Mishap not_at_commit(std::string_view agent, std::string_view path, std::string_view commit);
Mishap no_worktree(std::string_view agent);
Mishap no_commits(std::string_view agent);

// An agent `orv agent remove` took away, named by a command that works on agents.
Mishap removed_agent(std::string_view agent);

// Why `orv agent remove` did not.
Mishap uncommitted_work(std::string_view agent, const std::vector<ops::WorktreeFile>& files,
                        std::size_t stash_entries);
Mishap unpushed_commits(std::string_view agent, std::size_t count, bool ever_pushed);
Mishap not_a_worktree(std::string_view agent, std::string_view dir, std::string_view detail);

// `orv sync enable` of a local path where there is no repository.
Mishap no_repository_at(std::string_view path);

// A file's change as one word: "modified", "added", "deleted", "renamed", "type changed",
// "conflict", "untracked", "ignored".
std::string_view change_word(ops::FileChange change);

}  // namespace orv::cli
