#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <orv/git/runner.hpp>

// What git's words mean, read in one place. The library runs git with LC_ALL=C and without
// LANGUAGE (git_env.hpp), so git speaks English, and the library's decisions follow from its
// words: a worktree's directory that already exists, a remote that is gone, a stash with nothing
// to take. Callers branch on the kind; the text stays what it was, for the person.
namespace orv::git {

// The closed set of failures (and of the few answers that are not failures, like a stash with
// nothing to save) the library tells apart. A text that fits several is the first of them in
// this order, so a caller that asks about one kind and a caller that explains every kind agree.
enum class Refusal {
    DubiousOwnership,       // git will not use a repository another account owns (ownership.hpp)
    RemoteMissing,          // the remote says the repository does not exist (an HTTP 404 and kin)
    CredentialsNeeded,      // the remote asks for a user name or password, and git may not ask
    CredentialsRefused,     // the remote refused the user name and password (or token) it got
    HostKeyUnknown,         // ssh has no accepted key for the remote host
    KeyRefused,             // the ssh server refused every key offered
    HostNotFound,           // the remote's host name does not resolve
    HostUnreachable,        // the remote host does not answer: refused, timed out, no route
    NotARepository,         // there is no repository where git looked
    PushNotFastForward,     // the remote's branch has commits the pushed one lacks
    PushDeclinedByHook,     // a hook on the remote declined the push
    PushRejected,           // the remote refused the push for another reason
    NothingToStash,         // `git stash push` found no local changes (an answer, not a failure)
    AlreadyExists,          // a branch, a directory or a record of that name is already there
    AlreadyUsedByWorktree,  // the branch is checked out in another worktree
    UnmergedPaths,          // the index holds unresolved conflicts
    IndexCorrupt,           // the worktree's index file cannot be read (cut short, overwritten)
    Other,                  // none of the above
};

// The kind of git's words, from its standard error (or, for NothingToStash, its output).
Refusal classify_refusal(std::string_view git_text);

// The kind of a failed run: its standard error's for a NonZeroExit, else nothing (a run that
// timed out, could not start or could not be waited for has no words of git's).
std::optional<Refusal> refusal_of(const GitError& error);

// Whether git's words on a push say that the remote refused the branch itself, for a reason of its
// own (a hook declined it, the branch is protected, its content breaks a rule): the remote was
// reached and answered for the branch, so the refusal says nothing of the remote's health, and
// pushing again changes nothing until someone changes the branch or the remote's rules. A
// refusal of the whole push that git reports on every branch (the remote could not unpack what
// it got) is not one.
bool refuses_the_branch(std::string_view git_stderr);

// Whether git's standard error says the directory is in no repository at all ("fatal: not a git
// repository", at the start of a line): git's answer to a query outside any repository, which is
// narrower than NotARepository (that also covers a remote path that names nothing).
bool says_outside_any_repository(std::string_view git_stderr);

// Whether git's standard error says a fetch met another worktree's HEAD naming no object ("fatal:
// bad object worktrees/<name>/HEAD"): `git worktree add` writes a placeholder HEAD first and the
// real one a moment later, and a fetch's check of what it received walks every worktree's HEAD.
// The fetch itself was sound; made again once the add is over, it goes through.
bool met_a_worktree_being_added(std::string_view git_stderr);

// Whether git, when it was ended, was waiting for the user's credential helper: in the trace git
// wrote of the run (GIT_TRACE2_EVENT: one JSON event a line, from git and the helpers it ran), a
// helper asked for a credential ("<helper> get") started and never exited. A trace is the same
// in every language.
bool waited_for_credential_helper(std::string_view trace_events);

// git's verdict: the last line that begins "fatal:" or "error:" (git writes it last), without the
// line's end. Nothing when git wrote no such line.
std::optional<std::string_view> verdict_line(std::string_view git_stderr);

// The one line of git's standard error that says what went wrong: its verdict, except where that
// is git's closing words on a remote it could not read, the same whatever the cause: then the
// line before them (ssh's own words, say). Without a verdict, the first line that is not one of
// git's hints. Lines are trimmed; nothing when the text has no such line.
std::optional<std::string> telling_line(std::string_view git_stderr);

}  // namespace orv::git
