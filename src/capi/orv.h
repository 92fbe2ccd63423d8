/*
 * <orv/orv.h>: the library from C, and from any language that can call C (ctypes, cffi, a
 * foreign-function layer). C99; no C++ type and no exception crosses it.
 *
 * Handles and results
 *   A home is opened once (orv_home_open) and used from any number of threads at once, as the
 *   C++ calls are: every call runs with that home, whatever ORV_HOME says meanwhile, and calls on
 *   one agent wait their turn on the agent's lock, across threads and processes alike.
 *   Every result comes back through an out parameter as a block the library owns until it is
 *   handed to its own free function (orv_commit_result_free, ...); free functions take NULL.
 *   Text is UTF-8, in and out; absent text is NULL. Times are RFC 3339 in UTC
 *   ("2026-12-14T11:22:19Z"). Flags are int: 0 false, anything else true.
 *
 * Errors
 *   Every call that can fail returns an orv_code: ORV_OK, or what went wrong. When `error` is not
 *   NULL, a failure also stores there an orv_error holding the code and the library's message,
 *   for orv_error_free; success leaves *error as it was. A failure changes no other out
 *   parameter.
 *
 * Growth
 *   New members are only ever added at the end of a struct, and new values at the end of an
 *   enumeration: a caller treats a sync outcome it does not know as "not synced yet". A commit
 *   that does not wait for its sync is orv_commit_nowait, beside orv_commit, with the same
 *   arguments and the same result.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors --------------------------------------------------------------------------------- */

typedef enum orv_code {
    ORV_OK = 0,
    ORV_ERR_INVALID_ARGUMENT = 1, /* a NULL where something was needed */
    ORV_ERR_INVALID_ID = 2,       /* not an agent id: ASCII letters, digits, "_" and "-" */
    ORV_ERR_UNKNOWN_AGENT = 3,    /* the home has no such agent (orv_agent_ensure makes one) */
    ORV_ERR_NOT_FOUND = 4,        /* a commit, or a path at a commit, that is not there */
    ORV_ERR_REFUSED = 5,          /* the call would overwrite changes nobody committed */
    ORV_ERR_GIT_UNAVAILABLE = 6,  /* git cannot be started */
    ORV_ERR_GIT = 7,              /* git ran and failed, or did not finish in time */
    ORV_ERR_WORKTREE = 8,         /* the agent's directory is not one the library may use */
    ORV_ERR_IO = 9,               /* the file system, or a lock another writer held too long */
    ORV_ERR_HOME = 10,            /* the home cannot be located or made */
    ORV_ERR_NO_MEMORY = 11,
    ORV_ERR_INTERNAL = 12 /* a fault of the library itself; the message says what */
} orv_code;

typedef struct orv_error orv_error;

orv_code orv_error_code(const orv_error* error);
/* Owned by the error: valid until orv_error_free. */
const char* orv_error_message(const orv_error* error);
void orv_error_free(orv_error* error);

/* "0.1.0": the library's version, as <orv/version.hpp> has it. */
const char* orv_version(void);

/* ---- The home ------------------------------------------------------------------------------- */

typedef struct orv_home orv_home;

/* A handle on the home at `path` (made absolute against the current directory now), or, with
 * NULL, the one the default rules give now: ORV_HOME when set, else the platform's default.
 * Creates nothing: the first call that writes makes the home. */
orv_code orv_home_open(const char* path, orv_home** home, orv_error** error);
/* Only once no call on the handle is running. */
void orv_home_close(orv_home* home);
/* Owned by the handle. */
const char* orv_home_path(const orv_home* home);

/* ---- Agents --------------------------------------------------------------------------------- */

typedef struct orv_agent {
    const char* id;
    const char* worktree; /* the directory the agent writes its files into */
    int created;          /* 0: the agent was there already */
} orv_agent;

/* Makes the agent (its worktree on branch a-<id>) unless the home has it; the only call that
 * creates an agent: every other refuses an id the home does not know (ORV_ERR_UNKNOWN_AGENT). */
orv_code orv_agent_ensure(orv_home* home, const char* id, orv_agent** agent, orv_error** error);
void orv_agent_free(orv_agent* agent);

/* ---- Commit and sync ------------------------------------------------------------------------ */

/* What became of the sync after a commit; orv_sync_outcome_word gives its word. */
typedef enum orv_sync_outcome {
    ORV_SYNC_OFF = 0,         /* "off": sync is not enabled */
    ORV_SYNC_PUSHED = 1,      /* "pushed": the branch is on the remote */
    ORV_SYNC_FAILED = 2,      /* "failed": it ran and failed; retried after the back-off */
    ORV_SYNC_BACKING_OFF = 3, /* "backing-off": an earlier failure's back-off holds it back */
    ORV_SYNC_STOPPED = 4,     /* "stopped": the remote was found gone; enabling it again resumes */
    ORV_SYNC_QUEUED = 5,      /* "queued": handed to the handle's sync in the background */
    ORV_SYNC_SET_ASIDE = 6    /* "set-aside": the remote refuses this agent's pushes (a hook, a
                               * protected branch); it backs off on its own, holding no other
                               * agent back */
} orv_sync_outcome;

/* A static text; "" for a value this version does not know. */
const char* orv_sync_outcome_word(orv_sync_outcome outcome);

/* What the conflict policy decided when the remote had moved on (another machine pushed to the
 * agent's branch) and the agent's commits were replayed over the remote's. */
typedef struct orv_replay {
    int replayed;                  /* 0: a conflict no side settles kept anything from moving */
    const char* time;              /* when */
    const char* remote_commit;     /* the remote's tip they went onto: it holds the remote's side */
    const char* head;              /* the branch's tip after it */
    size_t brought_in_count;       /* the remote's commits the branch lacked */
    const char* const* brought_in; /* their ids, newest first (at most 100) */
    size_t brought_in_listed;
    const char* const* agent_won; /* paths where the agent's committed hunk replaced the remote's */
    size_t agent_won_count;
    const char* const* kept_uncommitted; /* paths whose uncommitted version the worktree kept */
    size_t kept_uncommitted_count;
    const char* const* unsettled; /* paths changed on one side and deleted on the other */
    size_t unsettled_count;
} orv_replay;

typedef struct orv_sync_report {
    orv_sync_outcome outcome;
    /* Why nothing was pushed, as the home's record words it ("timeout", "remote-404",
     * "nonzero: <git's words>", ...): this sync's failure, or for backing-off, stopped and
     * set-aside the recorded failure that holds the sync back. NULL when off, pushed or queued.
     * Never a password. */
    const char* reason;
    /* When the sync is tried again (failed, backing-off, set-aside); else NULL. */
    const char* next_retry_after;
    /* When the remote had moved on: what the conflict policy decided; else NULL. */
    const orv_replay* replay;
} orv_sync_report;

typedef struct orv_commit_result {
    const char* commit; /* the new commit's full id; NULL when there was nothing to commit */
    orv_sync_report sync;
} orv_commit_result;

/* Commits those files of the agent's worktree (paths relative to it, taken as file names, never
 * as patterns), with the message and the library's stamp under it, then syncs when sync is on.
 * Nothing to commit is no failure; a failed sync is not one either (see result->sync). */
orv_code orv_commit(orv_home* home, const char* id, const char* const* paths, size_t path_count,
                    const char* message, orv_commit_result** result, orv_error** error);
void orv_commit_result_free(orv_commit_result* result);

/* orv_commit without waiting for the network: the same commit, then the branch is handed to a
 * sync that runs in the background on a thread of the handle's (result->sync.outcome is queued,
 * or what holds the sync back now: backing-off, set-aside, off, stopped). The background sync
 * pushes every agent with new commits in one push and records each outcome as a sync after a
 * commit would; orv_sync_wait waits for it. orv_home_close ends a sync still under way (its
 * commits stay local until the next sync). */
orv_code orv_commit_nowait(orv_home* home, const char* id, const char* const* paths,
                           size_t path_count, const char* message, orv_commit_result** result,
                           orv_error** error);

/* Waits until the handle's background sync has nothing queued left, at most timeout_ms
 * milliseconds; *settled (when not NULL) is 1 then, 0 when something is still queued (a back-off
 * window holds it, or the time ran out). */
orv_code orv_sync_wait(orv_home* home, uint32_t timeout_ms, int* settled, orv_error** error);

/* Syncs the agent's branch now, inside the back-off window too; the outcome is recorded as after
 * a commit. The outcome is off or stopped when sync is not on. */
orv_code orv_sync_now(orv_home* home, const char* id, orv_sync_report** report, orv_error** error);
void orv_sync_report_free(orv_sync_report* report);

/* Syncs every agent's branch to `remote_url` after each commit from now on (a local path is
 * stored absolute, against the current directory). Clears the record of earlier failures. */
orv_code orv_sync_enable(orv_home* home, const char* remote_url, orv_error** error);
/* Stops syncing; the remote is kept. */
orv_code orv_sync_disable(orv_home* home, orv_error** error);

/* ---- Status --------------------------------------------------------------------------------- */

typedef struct orv_commit_info {
    const char* commit; /* full id */
    const char* time;   /* committer time */
    const char* subject;
} orv_commit_info;

typedef struct orv_salvage_dir {
    const char* path; /* a directory the library set the agent's files aside in */
    size_t entries;   /* what it still holds */
} orv_salvage_dir;

typedef struct orv_agent_status {
    const char* id;
    const char* worktree;
    int has_worktree;
    const char* branch;                 /* checked out; NULL when detached or no worktree */
    const orv_commit_info* last_commit; /* NULL before the agent's first commit */
    int64_t uncommitted;                /* changed tracked files; -1 when not looked at */
    int64_t untracked;                  /* -1 when not looked at */
    int has_remote;                     /* 0 before the first fetch or push */
    uint32_t ahead;                     /* commits the remote lacks (when has_remote) */
    uint32_t behind;                    /* commits the branch lacks (when has_remote) */
    const orv_commit_info* stash;       /* stash entries the sync left on this agent's branch */
    size_t stash_count;
    const orv_salvage_dir* salvage;
    size_t salvage_count;
    const char* const* problems; /* queries that failed; the rest is still filled in */
    size_t problem_count;
} orv_agent_status;

/* One agent, its worktree looked at (uncommitted and untracked counted). */
orv_code orv_agent_status_get(orv_home* home, const char* id, orv_agent_status** status,
                              orv_error** error);
void orv_agent_status_free(orv_agent_status* status);

/* The sync's stored state; orv_sync_state_word gives its word. */
typedef enum orv_sync_state {
    ORV_SYNC_STATE_UNSET = 0,        /* "unset" */
    ORV_SYNC_STATE_ENABLED = 1,      /* "enabled" */
    ORV_SYNC_STATE_DECLINED = 2,     /* "declined" */
    ORV_SYNC_STATE_REMIND_LATER = 3, /* "remind-later" */
    ORV_SYNC_STATE_FAILING = 4       /* "failing": the remote was found gone */
} orv_sync_state;

const char* orv_sync_state_word(orv_sync_state state);

typedef struct orv_home_status {
    const char* home;
    int home_exists; /* 0: nothing is kept there yet (the rest is empty) */
    orv_sync_state sync_state;
    const char* remote_url; /* never with its password */
    uint32_t consecutive_failures;
    const char* last_failure_time;
    const char* last_failure_reason; /* never with a password */
    const char* next_retry_after;
    int settings_unreadable;        /* settings.json is there, but its sync record cannot be read */
    const orv_agent_status* agents; /* by id */
    size_t agent_count;
} orv_home_status;

/* The home and every agent in it. Reads only: creates nothing, not even the home. With
 * `worktrees` 0, the agents' worktrees are not looked at (uncommitted and untracked are -1): a few
 * git runs for the whole home instead of one more per agent. */
orv_code orv_home_status_get(orv_home* home, int worktrees, orv_home_status** status,
                             orv_error** error);
void orv_home_status_free(orv_home_status* status);

/* ---- History and restore -------------------------------------------------------------------- */

typedef struct orv_log_entry {
    const char* commit; /* full id */
    const char* short_commit;
    const char* time;
    const char* subject;
    const char* project; /* the project the commit was made in, from its stamp; may be NULL */
} orv_log_entry;

typedef struct orv_log {
    const orv_log_entry* entries; /* newest first */
    size_t count;
} orv_log;

/* The agent's commits; with `path` (NULL: all), those that changed it; at most `max_count`
 * (0: all). */
orv_code orv_log_get(orv_home* home, const char* id, const char* path, size_t max_count,
                     orv_log** log, orv_error** error);
void orv_log_free(orv_log* log);

typedef struct orv_restore_result {
    const char* from_commit;  /* the full id the content came from */
    orv_commit_result commit; /* commit NULL when the file held that content already */
} orv_restore_result;

/* Brings `path` back as it was at `commit` (any name git knows for one of the agent's commits)
 * and commits that as "restore <path> from <short id>", then syncs. History is never rewritten.
 * A path with uncommitted changes is refused (ORV_ERR_REFUSED) unless `force`. */
orv_code orv_restore(orv_home* home, const char* id, const char* path, const char* commit,
                     int force, orv_restore_result** result, orv_error** error);
void orv_restore_result_free(orv_restore_result* result);

/* ---- Repair --------------------------------------------------------------------------------- */

typedef enum orv_worktree_repair {
    ORV_WORKTREE_PRESENT = 0,  /* "present" */
    ORV_WORKTREE_ADDED = 1,    /* "added": made again from the agent's branch */
    ORV_WORKTREE_SALVAGED = 2, /* "salvaged": its files were moved aside and back */
    ORV_WORKTREE_FAILED = 3    /* "failed" */
} orv_worktree_repair;

const char* orv_worktree_repair_word(orv_worktree_repair repair);

typedef enum orv_check_outcome {
    ORV_CHECK_FINE = 0,       /* "fine" */
    ORV_CHECK_FIXED = 1,      /* "fixed" */
    ORV_CHECK_STILL_WRONG = 2 /* "still-wrong": see next_step */
} orv_check_outcome;

const char* orv_check_outcome_word(orv_check_outcome outcome);

typedef struct orv_agent_repair {
    const char* id;
    orv_worktree_repair worktree;
    int cleared_stale_lock;
    const char* error; /* when failed */
} orv_agent_repair;

typedef struct orv_repair_check {
    const char* what;
    orv_check_outcome outcome;
    const char* detail;
    const char* next_step; /* when still wrong; else NULL */
} orv_repair_check;

typedef struct orv_repair_report {
    const char* repository;
    int bootstrapped;
    uint32_t migrated;
    const char* migration_error;
    const orv_agent_repair* agents;
    size_t agent_count;
    const orv_repair_check* checks;
    size_t check_count;
    int still_broken;
} orv_repair_report;

/* Checks the home and mends what is safe to mend (what crashes left, lost worktrees, the stash's
 * drafts); the rest is reported with what a person can do about it. */
orv_code orv_repair(orv_home* home, orv_repair_report** report, orv_error** error);
void orv_repair_report_free(orv_repair_report* report);

#ifdef __cplusplus
}
#endif
