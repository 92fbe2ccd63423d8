"""What the calls of orv.Home give back: plain, frozen dataclasses, and the states they name as
enumerations whose values are the library's own words ("pushed", "backing-off", ...)."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Optional


class SyncOutcome(str, enum.Enum):
    """What became of the sync after a commit, or of a sync run now."""

    OFF = "off"  # sync is not enabled
    PUSHED = "pushed"  # the branch is on the remote
    FAILED = "failed"  # it ran and failed; retried after the back-off
    BACKING_OFF = "backing-off"  # an earlier failure's back-off holds it back
    STOPPED = "stopped"  # the remote was found gone; enabling sync again resumes it
    QUEUED = "queued"  # handed to the sync in the background (commit with wait_for_sync=False)
    SET_ASIDE = "set-aside"  # the remote refuses this agent's pushes; it backs off on its own


class SyncState(str, enum.Enum):
    """The sync's stored state."""

    UNSET = "unset"
    ENABLED = "enabled"
    DECLINED = "declined"
    REMIND_LATER = "remind-later"
    FAILING = "failing"  # the remote was found gone


class WorktreeRepair(str, enum.Enum):
    """What a repair found of an agent's worktree."""

    PRESENT = "present"
    ADDED = "added"  # made again from the agent's branch
    SALVAGED = "salvaged"  # its files were moved aside and back
    FAILED = "failed"


class CheckOutcome(str, enum.Enum):
    """What one check of a repair found."""

    FINE = "fine"
    FIXED = "fixed"
    STILL_WRONG = "still-wrong"


@dataclass(frozen=True)
class Agent:
    """An agent and the directory it writes its files into."""

    id: str
    worktree: str
    created: bool  # False: the agent was there already


@dataclass(frozen=True)
class Replay:
    """What the conflict policy decided when the remote had moved on and the agent's commits
    were replayed over the remote's: the commits brought in (newest first, at most 100 listed,
    `brought_in_count` of all), the paths where the agent's side won, the paths whose uncommitted
    version the worktree kept, and those no side settles (then nothing moved: `replayed` is
    False). `remote_commit` holds the remote's side of everything the agent's side won."""

    replayed: bool
    time: str
    remote_commit: str
    head: str
    brought_in_count: int
    brought_in: tuple[str, ...] = ()
    agent_won: tuple[str, ...] = ()
    kept_uncommitted: tuple[str, ...] = ()
    unsettled: tuple[str, ...] = ()


@dataclass(frozen=True)
class SyncReport:
    """The sync's outcome. `reason` says why nothing was pushed, in the words of the home's
    record ("timeout", "remote-404", "nonzero: <git's words>"): this sync's failure, or the
    recorded one that holds the sync back (for SET_ASIDE the agent's own record). `next_retry_after`
    (RFC 3339, UTC) says when it is tried again. `replay`: what the conflict policy decided when
    the remote had moved on, else None."""

    outcome: SyncOutcome
    reason: Optional[str] = None
    next_retry_after: Optional[str] = None
    replay: Optional[Replay] = None

    @property
    def synced(self) -> bool:
        """Whether nothing is left on this machine only: pushed, or sync is off."""
        return self.outcome in (SyncOutcome.PUSHED, SyncOutcome.OFF)


@dataclass(frozen=True)
class CommitResult:
    """A commit: its full id (None when there was nothing to commit) and its sync."""

    commit: Optional[str]
    sync: SyncReport


@dataclass(frozen=True)
class RestoreResult:
    """A restore: the commit the content came from, and the commit that brought it back (whose
    id is None when the file held that content already)."""

    from_commit: str
    commit: CommitResult


@dataclass(frozen=True)
class CommitInfo:
    commit: str
    time: str  # committer time, RFC 3339 in UTC
    subject: str


@dataclass(frozen=True)
class SalvageDir:
    """A directory the library set an agent's files aside in, and how many entries it still
    holds."""

    path: str
    entries: int


@dataclass(frozen=True)
class Divergence:
    """Commits of the branch the remote lacks (ahead), and the other way round (behind)."""

    ahead: int
    behind: int


@dataclass(frozen=True)
class AgentStatus:
    """An agent as status shows it. `uncommitted` and `untracked` are None when its worktree was
    not looked at; `remote` is None before the first fetch or push."""

    id: str
    worktree: str
    has_worktree: bool
    branch: Optional[str]
    last_commit: Optional[CommitInfo]
    uncommitted: Optional[int]
    untracked: Optional[int]
    remote: Optional[Divergence]
    stash: list[CommitInfo] = field(default_factory=list)
    salvage: list[SalvageDir] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class SyncRecord:
    """The sync's record in the home's settings; never with a password."""

    state: SyncState
    remote_url: Optional[str]
    consecutive_failures: int
    last_failure_time: Optional[str]
    last_failure_reason: Optional[str]
    next_retry_after: Optional[str]
    settings_unreadable: bool  # settings.json is there, but its sync record cannot be read


@dataclass(frozen=True)
class HomeStatus:
    """The home and its agents, by id. Nothing of it exists yet when `home_exists` is False."""

    home: str
    home_exists: bool
    sync: SyncRecord
    agents: list[AgentStatus]


@dataclass(frozen=True)
class LogEntry:
    commit: str
    short_commit: str
    time: str
    subject: str
    project: Optional[str]  # the project the commit was made in, from its stamp


@dataclass(frozen=True)
class AgentRepair:
    id: str
    worktree: WorktreeRepair
    cleared_stale_lock: bool
    error: Optional[str]


@dataclass(frozen=True)
class RepairCheck:
    what: str
    outcome: CheckOutcome
    detail: str
    next_step: Optional[str]  # when still wrong: what a person can do about it


@dataclass(frozen=True)
class RepairReport:
    repository: str
    bootstrapped: bool
    migrated: int
    migration_error: Optional[str]
    agents: list[AgentRepair]
    checks: list[RepairCheck]
    still_broken: bool
