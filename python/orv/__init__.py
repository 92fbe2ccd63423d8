"""orv keeps the working files of long-running agents in git, one worktree and branch per agent,
and pushes each agent's branch to a remote after every commit once sync is enabled.

This package is the library's C interface (<orv/orv.h>) through ctypes: it needs no compiler, only
the shared library, which an install puts beside it (``ORV_LIBRARY`` names another)::

    import pathlib

    import orv

    with orv.Home() as home:  # ORV_HOME, else ~/.local/share/orv; orv.Home(path) for another
        agent = home.ensure_agent("quill")
        (pathlib.Path(agent.worktree) / "notes.md").write_text("first notes\\n")
        result = home.commit("quill", ["notes.md"], "checkpoint")
        print(result.commit, result.sync.outcome)  # "9701022...", SyncOutcome.OFF

Failures raise :class:`OrvError` subclasses carrying the library's code and message.
"""

from .errors import (
    ErrorCode,
    GitFailedError,
    GitUnavailableError,
    HomeError,
    InternalError,
    InvalidArgumentError,
    InvalidIdError,
    NotFoundError,
    OrvError,
    OutOfMemoryError,
    RefusedError,
    StorageError,
    UnknownAgentError,
    WorktreeError,
)
from .home import Home, library
from .results import (
    Agent,
    AgentRepair,
    AgentStatus,
    CheckOutcome,
    CommitInfo,
    CommitResult,
    Divergence,
    HomeStatus,
    LogEntry,
    RepairCheck,
    RepairReport,
    Replay,
    RestoreResult,
    SalvageDir,
    SyncOutcome,
    SyncRecord,
    SyncReport,
    SyncState,
    WorktreeRepair,
)


def version() -> str:
    """The C library's version ("0.1.0")."""
    return library().orv_version().decode("utf-8")


__all__ = [
    "Agent",
    "AgentRepair",
    "AgentStatus",
    "CheckOutcome",
    "CommitInfo",
    "CommitResult",
    "Divergence",
    "ErrorCode",
    "GitFailedError",
    "GitUnavailableError",
    "Home",
    "HomeError",
    "HomeStatus",
    "InternalError",
    "InvalidArgumentError",
    "InvalidIdError",
    "LogEntry",
    "NotFoundError",
    "OrvError",
    "OutOfMemoryError",
    "RefusedError",
    "RepairCheck",
    "RepairReport",
    "Replay",
    "RestoreResult",
    "SalvageDir",
    "StorageError",
    "SyncOutcome",
    "SyncRecord",
    "SyncReport",
    "SyncState",
    "UnknownAgentError",
    "WorktreeError",
    "version",
]
