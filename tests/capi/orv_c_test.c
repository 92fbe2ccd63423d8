/*
 * The C interface as a C program uses it, each case on a fresh home in a temporary directory of
 * its own: an agent's commits, log, restore and status; the sync to a bare repository and its
 * failure; errors as codes with the library's words; the default home; many threads through one
 * handle. Run with case names to run only those; exit status 0 when every check held.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orv/orv.h>

#include "support.h"

/* An agent's file, written into its worktree. */
static int write_agent_file(const orv_agent* agent, const char* name, const char* text) {
    /* join_path cuts off what does not fit, so the worktree and name together must stay under
       PATH_ROOM. */
    char path[PATH_ROOM];
    join_path(path, sizeof path, agent->worktree, name);
    /* Zero when the file cannot be opened, written in full or closed; write_and_commit counts that
       as a failure of its thread. */
    return write_text(path, text);
}

/* One path committed; the result, or NULL after a failed check. */
static orv_commit_result* commit_one(orv_home* home, const char* id, const char* path,
                                     const char* message) {
    const char* paths[] = {path};
    /* Starts as NULL so that a failed call, which leaves the out parameter alone, hands NULL to
       the caller. */
    orv_commit_result* result = NULL;
    orv_error* error = NULL;
    const orv_code code = orv_commit(home, id, paths, 1, message, &result, &error);
    /* The commit message doubles as the label of the check, so a failure is printed under the
       commit it belongs to. */
    expect_code(code, ORV_OK, error, message);
    orv_error_free(error);
    return result;
}

/* The caller closes the handle. Opening creates nothing on disk: the error case opens "nowhere",
   reads through it and finds the directory still missing. */
static orv_home* open_home(const char* dir, const char* name) {
    char path[PATH_ROOM];
    join_path(path, sizeof path, dir, name);
    orv_home* home = NULL;
    orv_error* error = NULL;
    expect_code(orv_home_open(path, &home, &error), ORV_OK, error, "opening the home");
    orv_error_free(error);
    return home;
}

/* The caller frees the agent. It is NULL after a failed check, so the cases test it before they
   read agent->worktree. */
static orv_agent* ensure_agent(orv_home* home, const char* id) {
    orv_agent* agent = NULL;
    orv_error* error = NULL;
    expect_code(orv_agent_ensure(home, id, &agent, &error), ORV_OK, error, "ensuring an agent");
    orv_error_free(error);
    return agent;
}

/* The code a call gave, with its error checked to carry the same code and words naming `part`;
 * the error is freed and *slot made NULL again. */
static void expect_failure(orv_code got, orv_error** slot, orv_code want, const char* part,
                           const char* what) {
    /* Callers pass the address of their error next to the call that fills it. C does not fix the
       order in which arguments are evaluated, so the value is read only here, once the call has
       returned. */
    orv_error* error = *slot;
    *slot = NULL;
    expect_code(got, want, error, what);
    /* expect returns its condition, so it both records a missing error object and guards the reads
       of its code and message. */
    if (expect(error != NULL, "a failure comes with an error object")) {
        expect(orv_error_code(error) == want, "the error carries the call's code");
        if (!contains(orv_error_message(error), part)) {
            fprintf(stderr, "  message: %s\n", orv_error_message(error));
            /* The condition is a constant 0 because contains has already decided; this only counts
               the failure after the actual message was printed. */
            expect(0, "the error's words name what went wrong");
        }
    }
    orv_error_free(error);
}

/* One home and one agent are carried through the whole case, and each step builds on the last: two
   commits fill the log, a draft provokes the refused restore, and the forced restore is the last
   commit that the status then shows. Inserting a commit or a write in between changes the counts
   checked further down. */
static void commit_log_restore_and_status(const char* dir) {
    orv_home* home = open_home(dir, "home");
    orv_agent* agent = ensure_agent(home, "quill");
    if (home == NULL || agent == NULL) {
        return;
    }
    expect(agent->created == 1, "a new agent is created");
    /* The created flag is what tells the two calls apart: both succeed, but only the first made
       the agent. */
    orv_agent* again = ensure_agent(home, "quill");
    expect(again != NULL && again->created == 0, "ensuring it again finds it");
    orv_agent_free(again);

    write_agent_file(agent, "notes.md", "first notes\n");
    orv_commit_result* first = commit_one(home, "quill", "notes.md", "first notes");
    /* This result stays allocated until the end of the case, because its commit id is compared
       with the log and is the source of the restores. */
    if (first == NULL || !expect(first->commit != NULL, "the first commit has an id")) {
        return;
    }
    /* A SHA-1 is 20 bytes, so 40 hex digits; an abbreviated id would fail here. */
    expect(strlen(first->commit) == 40, "a commit id is git's full id");
    expect(first->sync.outcome == ORV_SYNC_OFF, "without sync the outcome is off");
    expect_text(orv_sync_outcome_word(first->sync.outcome), "off", "the outcome's word");
    expect(first->sync.reason == NULL && first->sync.next_retry_after == NULL,
           "an outcome of off has no reason and no retry");

    /* The file still holds "first notes", so the call succeeds with a result whose commit is NULL.
       Callers must look at the id as well as the code to know whether a commit was made. */
    orv_commit_result* unchanged = commit_one(home, "quill", "notes.md", "no change");
    expect(unchanged != NULL && unchanged->commit == NULL, "nothing to commit gives no commit");
    orv_commit_result_free(unchanged);

    write_agent_file(agent, "notes.md", "second thoughts\n");
    orv_commit_result* second = commit_one(home, "quill", "notes.md", "second thoughts");
    orv_commit_result_free(second);

    orv_log* log = NULL;
    orv_error* error = NULL;
    /* A NULL path and a count of 0 ask for the whole log. It has two entries after three calls,
       since the unchanged one in the middle made no commit. */
    expect_code(orv_log_get(home, "quill", NULL, 0, &log, &error), ORV_OK, error, "the log");
    if (log != NULL && expect(log->count == 2, "two commits in the log")) {
        expect_text(log->entries[0].subject, "second thoughts", "newest first");
        expect_text(log->entries[1].commit, first->commit, "the first commit last");
        expect(log->entries[0].short_commit != NULL && log->entries[0].time != NULL,
               "an entry has its short id and time");
    }
    orv_log_free(log);
    /* Cleared after the free, so that a failing second call would leave NULL here and not a
       dangling pointer for the checks and the next free. */
    log = NULL;
    /* Both commits touched notes.md, so it is the limit of 1, not the path, that brings the count
       from two down to one. */
    expect_code(orv_log_get(home, "quill", "notes.md", 1, &log, &error), ORV_OK, error,
                "the log of one path, at most one entry");
    expect(log != NULL && log->count == 1, "max_count limits the log");
    orv_log_free(log);

    /* A change nobody committed is refused, then overwritten on request. */
    write_agent_file(agent, "notes.md", "a draft\n");
    orv_restore_result* restored = NULL;
    expect_failure(orv_restore(home, "quill", "notes.md", first->commit, 0, &restored, &error),
                   &error, ORV_ERR_REFUSED, "notes.md", "restore over uncommitted changes");
    expect(restored == NULL, "a refused restore gives no result");
    /* The same call as the refused one except for the force argument, 1 in place of 0. */
    expect_code(orv_restore(home, "quill", "notes.md", first->commit, 1, &restored, &error), ORV_OK,
                error, "restore with force");
    if (restored != NULL) {
        expect_text(restored->from_commit, first->commit, "restored from the first commit");
        /* The restore holds a commit result of its own. The content goes back from "second
           thoughts" to "first notes", which is a change, so the id is set, unlike for the
           unchanged commit above. */
        expect(restored->commit.commit != NULL, "the restore is a new commit");
        char path[PATH_ROOM];
        char line[PATH_ROOM];
        join_path(path, sizeof path, agent->worktree, "notes.md");
        /* read_line drops the line ending, so the file's "first notes\n" is compared as "first
           notes". */
        read_line(path, line, sizeof line);
        expect_text(line, "first notes", "the file holds the first commit's content");
    }
    orv_restore_result_free(restored);
    restored = NULL;
    /* The forced restore left the worktree clean, so without force these two calls are not refused
       for uncommitted changes; what fails is looking up the commit, then the path in it. */
    expect_failure(orv_restore(home, "quill", "notes.md", "0000000", 0, &restored, &error), &error,
                   ORV_ERR_NOT_FOUND, "0000000", "restore from a commit there is not");
    expect_failure(orv_restore(home, "quill", "gone.md", first->commit, 0, &restored, &error),
                   &error, ORV_ERR_NOT_FOUND, "gone.md", "restore of a path the commit lacks");

    write_agent_file(agent, "draft.md", "not committed\n");
    orv_agent_status* status = NULL;
    expect_code(orv_agent_status_get(home, "quill", &status, &error), ORV_OK, error,
                "the agent's status");
    if (status != NULL) {
        expect_text(status->id, "quill", "the status's id");
        expect(status->has_worktree == 1, "the agent has its worktree");
        /* The branch is the agent's id behind "a-"; the sync cases look for the same name under
           refs/heads in the remote. */
        expect_text(status->branch, "a-quill", "its branch");
        expect(status->last_commit != NULL &&
                   contains(status->last_commit->subject, "restore notes.md from "),
               "its last commit is the restore");
        /* The two counts are kept apart: draft.md was never committed, so it raises untracked to 1
           and leaves uncommitted at 0. */
        expect(status->uncommitted == 0, "nothing uncommitted after the restore");
        expect(status->untracked == 1, "the draft is untracked");
        expect(status->has_remote == 0, "no remote without sync");
    }
    orv_agent_status_free(status);

    orv_home_status* overview = NULL;
    /* With 0 the worktrees are not examined, and each agent's uncommitted count must then be -1,
       which cannot be confused with the 0 of a clean worktree. */
    expect_code(orv_home_status_get(home, 0, &overview, &error), ORV_OK, error, "home status");
    if (overview != NULL) {
        expect(overview->home_exists == 1, "the home exists");
        expect(overview->sync_state == ORV_SYNC_STATE_UNSET, "sync was never set");
        expect_text(orv_sync_state_word(overview->sync_state), "unset", "the state's word");
        expect(overview->agent_count == 1, "one agent");
        if (overview->agent_count == 1) {
            expect_text(overview->agents[0].id, "quill", "the agent's id");
            expect(overview->agents[0].uncommitted == -1, "worktrees not looked at: unknown");
        }
    }
    orv_home_status_free(overview);

    orv_repair_report* report = NULL;
    expect_code(orv_repair(home, &report, &error), ORV_OK, error, "repair");
    if (report != NULL) {
        expect(report->still_broken == 0, "a healthy home is not broken");
        expect(report->agent_count == 1 && report->agents[0].worktree == ORV_WORKTREE_PRESENT,
               "the agent's worktree is present");
        expect(report->check_count > 0, "repair says what it checked");
    }
    orv_repair_report_free(report);
    orv_commit_result_free(first);
    orv_agent_free(agent);
    orv_home_close(home);
}

/* The remote is a plain directory beside the home, so the case needs no network and can read the
   pushed branch straight from disk. */
static void sync_to_a_bare_remote(const char* dir) {
    char remote[PATH_ROOM];
    join_path(remote, sizeof remote, dir, "remote.git");
    if (!expect(make_bare_repository(remote), "a bare remote")) {
        return;
    }
    orv_home* home = open_home(dir, "home");
    orv_error* error = NULL;
    expect_code(orv_sync_enable(home, remote, &error), ORV_OK, error, "enabling sync");
    orv_agent* agent = ensure_agent(home, "quill");
    if (agent == NULL) {
        orv_home_close(home);
        return;
    }
    write_agent_file(agent, "notes.md", "synced notes\n");
    /* orv_commit syncs before it returns, so the outcome in the result is final and the remote can
       be read at once. */
    orv_commit_result* result = commit_one(home, "quill", "notes.md", "synced notes");
    if (result != NULL) {
        expect(result->sync.outcome == ORV_SYNC_PUSHED, "the commit is pushed");
        expect_text(orv_sync_outcome_word(result->sync.outcome), "pushed", "its word");
        expect(result->sync.reason == NULL, "a push has no reason");
        char ref[PATH_ROOM];
        char line[PATH_ROOM];
        /* Git keeps an unpacked branch as a small file with the commit id and a newline, so the
           push can be verified without running git. */
        join_path(ref, sizeof ref, remote, "refs/heads/a-quill");
        read_line(ref, line, sizeof line);
        expect_text(line, result->commit, "the remote's branch is the commit");
    }
    orv_commit_result_free(result);

    orv_sync_report* report = NULL;
    /* The commit above already pushed everything, yet an explicit sync with nothing new to send
       still reports pushed. */
    expect_code(orv_sync_now(home, "quill", &report, &error), ORV_OK, error, "sync now");
    expect(report != NULL && report->outcome == ORV_SYNC_PUSHED, "sync now pushes");
    orv_sync_report_free(report);

    orv_agent_status* status = NULL;
    expect_code(orv_agent_status_get(home, "quill", &status, &error), ORV_OK, error, "status");
    expect(status != NULL && status->has_remote == 1 && status->ahead == 0 && status->behind == 0,
           "the branch and the remote's are the same");
    orv_agent_status_free(status);

    orv_home_status* overview = NULL;
    expect_code(orv_home_status_get(home, 1, &overview, &error), ORV_OK, error, "home status");
    if (overview != NULL) {
        expect(overview->sync_state == ORV_SYNC_STATE_ENABLED, "sync is enabled");
        expect(overview->consecutive_failures == 0, "no failures");
        expect(contains(overview->remote_url, "remote.git"), "the remote is recorded");
    }
    orv_home_status_free(overview);

    /* Disabling takes effect from the next commit on: that one still succeeds locally but reports
       off where the earlier one reported pushed. */
    expect_code(orv_sync_disable(home, &error), ORV_OK, error, "disabling sync");
    write_agent_file(agent, "notes.md", "after sync\n");
    result = commit_one(home, "quill", "notes.md", "after sync");
    expect(result != NULL && result->sync.outcome == ORV_SYNC_OFF, "declined sync is off");
    orv_commit_result_free(result);
    orv_agent_free(agent);
    orv_home_close(home);
}

/* orv_commit_nowait returns at once with the sync queued; the handle's sync in the background
 * pushes every agent's branch (in one push) and orv_sync_wait sees it done. */
static void commit_without_waiting_for_the_sync(const char* dir) {
    char remote[PATH_ROOM];
    join_path(remote, sizeof remote, dir, "remote.git");
    if (!expect(make_bare_repository(remote), "a bare remote")) {
        return;
    }
    orv_home* home = open_home(dir, "home");
    orv_error* error = NULL;
    expect_code(orv_sync_enable(home, remote, &error), ORV_OK, error, "enabling sync");
    const char* names[] = {"quill", "bob"};
    /* The ids are copied out because each result is freed inside the loop, before the remote's
       refs are compared; 64 bytes hold a 40-digit id and its terminator. */
    char commits[2][64] = {{0}};
    for (int i = 0; i < 2; ++i) {
        orv_agent* agent = ensure_agent(home, names[i]);
        if (agent == NULL) {
            orv_home_close(home);
            return;
        }
        write_agent_file(agent, "notes.md", names[i]);
        const char* paths[] = {"notes.md"};
        orv_commit_result* result = NULL;
        expect_code(orv_commit_nowait(home, names[i], paths, 1, "notes", &result, &error), ORV_OK,
                    error, "a commit that does not wait");
        if (result != NULL) {
            expect(result->commit != NULL, "the commit is made");
            expect(result->sync.outcome == ORV_SYNC_QUEUED, "its sync is queued");
            expect_text(orv_sync_outcome_word(result->sync.outcome), "queued", "its word");
            expect(result->sync.reason == NULL && result->sync.replay == NULL,
                   "nothing else is told yet");
            if (result->commit != NULL) {
                snprintf(commits[i], sizeof commits[i], "%s", result->commit);
            }
        }
        orv_commit_result_free(result);
        orv_agent_free(agent);
    }
    int settled = 0;
    /* The refs may be read only after this wait, since the pushes run in the background and a
       branch could still be missing from the remote before it. */
    expect_code(orv_sync_wait(home, 60000, &settled, &error), ORV_OK, error, "waiting");
    expect(settled == 1, "the background sync settles");
    for (int i = 0; i < 2; ++i) {
        char ref[PATH_ROOM];
        char name[64];
        char line[PATH_ROOM];
        snprintf(name, sizeof name, "refs/heads/a-%s", names[i]);
        join_path(ref, sizeof ref, remote, name);
        read_line(ref, line, sizeof line);
        expect_text(line, commits[i], "the remote's branch is the commit");
    }
    orv_home_status* overview = NULL;
    expect_code(orv_home_status_get(home, 0, &overview, &error), ORV_OK, error, "home status");
    expect(overview != NULL && overview->consecutive_failures == 0, "no failures recorded");
    orv_home_status_free(overview);
    /* Reset so that the 1 checked below has to come from the second wait and not from the first. */
    settled = 0;
    orv_home* other = open_home(dir, "other-home");
    /* A wait of 0 on an idle handle is a success that reports settled, not a timeout. */
    expect_code(orv_sync_wait(other, 0, &settled, &error), ORV_OK, error, "waiting on none");
    expect(settled == 1, "a handle that queued nothing has nothing left");
    orv_home_close(other);
    orv_home_close(home);
}

/* The remote never exists, so every sync that really runs fails. Commit "one" fails and counts 1,
   commit "two" is held back and adds nothing, and the explicit sync ignores the back-off, fails
   and makes it 2. */
static void sync_failure_backs_off(const char* dir) {
    char missing[PATH_ROOM];
    join_path(missing, sizeof missing, dir, "no-such-remote.git");
    orv_home* home = open_home(dir, "home");
    orv_error* error = NULL;
    /* Enabling accepts a remote that is not there; the failure first shows in the sync of a
       commit. */
    expect_code(orv_sync_enable(home, missing, &error), ORV_OK, error, "enabling sync");
    orv_agent* agent = ensure_agent(home, "quill");
    if (agent == NULL) {
        orv_home_close(home);
        return;
    }
    write_agent_file(agent, "notes.md", "one\n");
    orv_commit_result* failed = commit_one(home, "quill", "notes.md", "one");
    if (failed != NULL) {
        expect(failed->commit != NULL, "the commit is made though the sync fails");
        expect(failed->sync.outcome == ORV_SYNC_FAILED, "the sync failed");
        expect_text(orv_sync_outcome_word(failed->sync.outcome), "failed", "its word");
        /* Only the prefix is matched, which leaves git's own wording after it open. */
        expect(contains(failed->sync.reason, "nonzero: "), "git's failure is the reason");
        expect(failed->sync.next_retry_after != NULL, "a failure says when it is retried");
    }
    write_agent_file(agent, "notes.md", "two\n");
    orv_commit_result* held = commit_one(home, "quill", "notes.md", "two");
    if (held != NULL && failed != NULL) {
        expect(held->sync.outcome == ORV_SYNC_BACKING_OFF, "the next commit backs off");
        expect_text(orv_sync_outcome_word(held->sync.outcome), "backing-off", "its word");
        /* An equal reason and retry time show that the second commit reports the first failure and
           did not make a new attempt. */
        expect_text(held->sync.reason, failed->sync.reason, "the recorded failure holds it back");
        expect_text(held->sync.next_retry_after, failed->sync.next_retry_after,
                    "the same retry time");
    }
    orv_commit_result_free(held);
    orv_commit_result_free(failed);

    orv_sync_report* report = NULL;
    expect_code(orv_sync_now(home, "quill", &report, &error), ORV_OK, error, "sync now");
    expect(report != NULL && report->outcome == ORV_SYNC_FAILED, "sync now runs and fails");
    orv_sync_report_free(report);
    orv_home_status* overview = NULL;
    expect_code(orv_home_status_get(home, 0, &overview, &error), ORV_OK, error, "home status");
    expect(overview != NULL && overview->consecutive_failures == 2 &&
               contains(overview->last_failure_reason, "nonzero: "),
           "the home counts both failures");
    orv_home_status_free(overview);
    orv_agent_free(agent);
    orv_home_close(home);
}

/* The same error, none and result variables serve many failing calls in a row. That works because
   expect_failure clears the error each time and a failing call leaves its out parameter untouched,
   which the checks for NULL confirm. */
static void errors_are_codes_with_words(const char* dir) {
    orv_home* home = open_home(dir, "home");
    orv_agent* agent = ensure_agent(home, "quill");
    if (agent == NULL) {
        orv_home_close(home);
        return;
    }
    orv_error* error = NULL;
    orv_agent* none = NULL;
    expect_failure(orv_agent_ensure(home, "../escape", &none, &error), &error, ORV_ERR_INVALID_ID,
                   "invalid id", "an id with a path in it");
    expect(none == NULL, "a failure leaves the out parameter alone");
    /* Expected on every platform, not just on Windows, as the check is not conditional. */
    expect_failure(orv_agent_ensure(home, "con", &none, &error), &error, ORV_ERR_INVALID_ID, "con",
                   "a device name of Windows");

    const char* paths[] = {"notes.md"};
    orv_commit_result* result = NULL;
    /* The message has to name quill, the agent the home does have, and not merely the bob that was
       asked for. */
    expect_failure(orv_commit(home, "bob", paths, 1, "typo", &result, &error), &error,
                   ORV_ERR_UNKNOWN_AGENT, "quill", "a commit to an agent the home lacks");
    orv_home_status* overview = NULL;
    /* Unlike orv_agent_ensure, a commit does not create the agent it names, so the count is still
       1. */
    expect_code(orv_home_status_get(home, 0, &overview, &error), ORV_OK, error, "home status");
    expect(overview != NULL && overview->agent_count == 1, "the typo made no agent");
    orv_home_status_free(overview);

    const char* missing[] = {"missing.md"};
    expect_failure(orv_commit(home, "quill", missing, 1, "gone", &result, &error), &error,
                   ORV_ERR_GIT, "missing.md", "a commit of a file that is not there");

    /* The error parameter is optional: with NULL there the code alone reports the failure. */
    expect_code(orv_commit(NULL, "quill", paths, 1, "m", &result, NULL), ORV_ERR_INVALID_ARGUMENT,
                NULL, "no home");
    expect_failure(orv_commit(home, NULL, paths, 1, "m", &result, &error), &error,
                   ORV_ERR_INVALID_ARGUMENT, "agent id", "no agent id");
    expect_failure(orv_commit(home, "quill", NULL, 1, "m", &result, &error), &error,
                   ORV_ERR_INVALID_ARGUMENT, "paths", "no paths");
    expect_code(orv_commit(home, "quill", paths, 1, "m", NULL, NULL), ORV_ERR_INVALID_ARGUMENT,
                NULL, "nowhere to put the result");
    expect(result == NULL, "failed calls left the result alone");

    /* A home that cannot be made: its place is under a regular file. */
    char file[PATH_ROOM];
    join_path(file, sizeof file, dir, "a-file");
    write_text(file, "not a directory\n");
    /* Opening succeeds even though this home can never be made; the error comes from the first
       call that has to create it. */
    orv_home* blocked = open_home(file, "home");
    expect_failure(orv_agent_ensure(blocked, "quill", &none, &error), &error, ORV_ERR_HOME, "home",
                   "a home under a file");
    expect_code(orv_agent_ensure(blocked, "quill", &none, NULL), ORV_ERR_HOME, NULL,
                "the same without an error object");
    orv_home_close(blocked);

    /* A reader leaves a home that is not there as it is. */
    orv_home* nowhere = open_home(dir, "nowhere");
    orv_log* log = NULL;
    /* Reading a log from a missing home is reported as an unknown agent and not as ORV_ERR_HOME,
       while the status below succeeds and says home_exists is 0. */
    expect_failure(orv_log_get(nowhere, "quill", NULL, 0, &log, &error), &error,
                   ORV_ERR_UNKNOWN_AGENT, "quill", "the log of a home with no agents");
    expect_code(orv_home_status_get(nowhere, 1, &overview, &error), ORV_OK, error, "status");
    expect(overview != NULL && overview->home_exists == 0 && overview->agent_count == 0,
           "status of a home that is not there");
    orv_home_status_free(overview);
    char nowhere_path[PATH_ROOM];
    join_path(nowhere_path, sizeof nowhere_path, dir, "nowhere");
    /* Checked after both reads, so that it covers each of them. */
    expect(!path_exists(nowhere_path), "nothing made the missing home");
    orv_home_close(nowhere);

    orv_home* empty = NULL;
    /* An empty path is an error, while NULL selects the default home, as the next case does. */
    expect_code(orv_home_open("", &empty, NULL), ORV_ERR_INVALID_ARGUMENT, NULL, "an empty path");
    /* The cast makes a value outside the known outcomes; the word for it must be an empty string
       and not NULL, because expect_text tells the two apart. */
    expect_text(orv_sync_outcome_word((orv_sync_outcome)99), "", "an outcome nobody knows");
    expect_text(orv_check_outcome_word(ORV_CHECK_STILL_WRONG), "still-wrong", "a check's word");
    orv_agent_free(agent);
    orv_home_close(home);
}

static void default_home_and_a_moving_orv_home(const char* dir) {
    char first[PATH_ROOM];
    char second[PATH_ROOM];
    join_path(first, sizeof first, dir, "first");
    join_path(second, sizeof second, dir, "second");
    saved_env saved;
    /* main has already pointed ORV_HOME at its trap directory, so that is the value saved and put
       back here. */
    save_env(&saved, "ORV_HOME");
    set_env("ORV_HOME", first);
    orv_home* home = NULL;
    orv_error* error = NULL;
    expect_code(orv_home_open(NULL, &home, &error), ORV_OK, error, "the default home");
    /* The handle keeps the home it was opened on when ORV_HOME moves on. */
    set_env("ORV_HOME", second);
    /* This is the first call that creates anything, and it runs after ORV_HOME has moved. A handle
       that looked the variable up again would create the agent under "second". */
    orv_agent* agent = ensure_agent(home, "quill");
    /* Restored before the early return, so that no way out of the case leaves ORV_HOME changed. */
    restore_env(&saved);
    if (home == NULL || agent == NULL) {
        orv_home_close(home);
        return;
    }
    expect(contains(orv_home_path(home), "first"), "the handle names ORV_HOME's home");
    /* Compares only as many characters as the home's path has, so the worktree must begin with
       that path. */
    expect(strncmp(agent->worktree, orv_home_path(home), strlen(orv_home_path(home))) == 0,
           "the agent is in the handle's home");
    expect(path_exists(first) && !path_exists(second), "nothing went to the later ORV_HOME");
    orv_agent_free(agent);
    orv_home_close(home);
}

/* Eight threads with four commits each make 32 commits, 16 in each of the two homes. Enumerators
   are constant expressions in C, so they can size the arrays. */
enum { THREADS = 8, COMMITS_PER_THREAD = 4 };

/* Each thread works on a writer of its own, and the main thread reads it back only after the join,
   so no lock is needed. */
typedef struct writer {
    orv_home* home;
    char id[16];
    /* 0 while all is well, 1 when a call in the thread failed, 2 when the thread was never
       started. */
    int failed;
} writer;

/* Failures go into self->failed and not through expect, whose counter is a plain static that
   threads must not change at the same time. The main thread turns the flag into a check after
   joining. */
static void* write_and_commit(void* argument) {
    writer* self = argument;
    orv_agent* agent = NULL;
    if (orv_agent_ensure(self->home, self->id, &agent, NULL) != ORV_OK) {
        self->failed = 1;
        return NULL;
    }
    for (int i = 0; i < COMMITS_PER_THREAD; ++i) {
        char text[32];
        /* The text differs in every round, because writing the same content again would give a
           result without a commit. It serves as the commit message too. */
        snprintf(text, sizeof text, "round %d\n", i);
        const char* paths[] = {"notes.md"};
        orv_commit_result* result = NULL;
        orv_error* error = NULL;
        /* The order matters: result is read only once orv_commit has returned ORV_OK. If the write
           fails, orv_commit is not called and error stays NULL, hence the empty text in the
           message below. */
        if (!write_agent_file(agent, "notes.md", text) ||
            orv_commit(self->home, self->id, paths, 1, text, &result, &error) != ORV_OK ||
            result->commit == NULL) {
            fprintf(stderr, "%s: %s\n", self->id, error != NULL ? orv_error_message(error) : "");
            self->failed = 1;
        }
        orv_error_free(error);
        orv_commit_result_free(result);
    }
    orv_agent_free(agent);
    return NULL;
}

/* Threads alternate between two handles on two homes: each commit lands in its handle's home. */
static void threads_through_shared_handles(const char* dir) {
    orv_home* homes[2] = {open_home(dir, "even"), open_home(dir, "odd")};
    writer writers[THREADS];
    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; ++i) {
        /* Even numbers get homes[0] and odd ones homes[1]: w0, w2, w4 and w6 share one handle, the
           rest the other. */
        writers[i].home = homes[i % 2];
        snprintf(writers[i].id, sizeof writers[i].id, "w%d", i);
        writers[i].failed = 0;
        if (pthread_create(&threads[i], NULL, write_and_commit, &writers[i]) != 0) {
            writers[i].failed = 2;
        }
    }
    for (int i = 0; i < THREADS; ++i) {
        /* A thread that was not created has no valid pthread_t, and joining it would be undefined. */
        if (writers[i].failed != 2) {
            pthread_join(threads[i], NULL);
        }
        expect(writers[i].failed == 0, "every thread's commits succeeded");
    }
    /* Runs after all the joins, so the logs are complete and no thread still uses the handles
       closed at the end. */
    for (int i = 0; i < THREADS; ++i) {
        orv_log* log = NULL;
        orv_error* error = NULL;
        expect_code(orv_log_get(homes[i % 2], writers[i].id, NULL, 0, &log, &error), ORV_OK, error,
                    "a writer's log in its home");
        expect(log != NULL && log->count == COMMITS_PER_THREAD, "every commit is in the log");
        orv_log_free(log);
        /* Ids are unique across both homes, so w3, which writes to homes[1], must be unknown in
           homes[0]; a commit that strayed would show up here. */
        expect_code(orv_log_get(homes[(i + 1) % 2], writers[i].id, NULL, 0, &log, NULL),
                    ORV_ERR_UNKNOWN_AGENT, NULL, "the other home has no such agent");
    }
    orv_home_close(homes[0]);
    orv_home_close(homes[1]);
}

typedef struct test_case {
    const char* name;
    void (*run)(const char* dir);
} test_case;

/* Cases run in this order, and the names are what the command line is matched against; a new case
   runs only once it is listed here. */
static const test_case cases[] = {
    {"commit_log_restore_and_status", commit_log_restore_and_status},
    {"sync_to_a_bare_remote", sync_to_a_bare_remote},
    {"sync_failure_backs_off", sync_failure_backs_off},
    {"commit_without_waiting_for_the_sync", commit_without_waiting_for_the_sync},
    {"errors_are_codes_with_words", errors_are_codes_with_words},
    {"default_home_and_a_moving_orv_home", default_home_and_a_moving_orv_home},
    {"threads_through_shared_handles", threads_through_shared_handles},
};

/* Without arguments every case is selected; otherwise the name must match one argument exactly,
   starting after the program's own name in argv[0]. */
static int selected(const char* name, int argc, char** argv) {
    if (argc < 2) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    int passed = 0;
    int failed = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (!selected(cases[i].name, argc, argv)) {
            continue;
        }
        begin_case(cases[i].name);
        /* The failure count is a running total over all cases, so a case has passed when the total
           is the same at its end, the trap check included. */
        const int before = failures();
        char dir[PATH_ROOM];
        /* Without a directory the case is counted as failed and skipped before ORV_HOME is
           touched, so there is nothing to undo. */
        if (!expect(make_temp_dir(dir, sizeof dir), "a temporary directory")) {
            ++failed;
            continue;
        }
        /* A call that escaped its handle's home would go to ORV_HOME's: a directory of the case's
         * own, which must stay as it was (not there). */
        char trap[PATH_ROOM];
        join_path(trap, sizeof trap, dir, "environment-home");
        saved_env saved;
        save_env(&saved, "ORV_HOME");
        set_env("ORV_HOME", trap);
        cases[i].run(dir);
        restore_env(&saved);
        /* Has to come before remove_tree, which would delete the trap along with everything else. */
        expect(!path_exists(trap), "no call went to the environment's home");
        remove_tree(dir);
        if (failures() == before) {
            ++passed;
            printf("ok %s\n", cases[i].name);
        } else {
            ++failed;
            printf("FAILED %s\n", cases[i].name);
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    /* Requiring a passed case makes a run whose names match nothing exit with 1 and not look like
       a success. */
    return failed == 0 && passed > 0 ? 0 : 1;
}
