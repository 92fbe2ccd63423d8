"""orv.Home: a handle on a home, and its calls, each a call of the C interface."""

from __future__ import annotations

import ctypes
import os
import threading
from collections.abc import Iterable
from typing import Any, Callable, Optional, TypeVar, Union

from . import _native
from .errors import ErrorCode, InternalError, error_for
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
    RestoreResult,
    SalvageDir,
    SyncOutcome,
    SyncRecord,
    Replay,
    SyncReport,
    SyncState,
    WorktreeRepair,
)

PathLike = Union[str, "os.PathLike[str]"]
Word = TypeVar("Word", SyncOutcome, SyncState, WorktreeRepair, CheckOutcome)

_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The C library, loaded on first use."""
    global _library
    with _library_lock:
        if _library is None:
            _library = _native.load()
        return _library


def _encode(text: PathLike) -> bytes:
    return os.fspath(text).encode("utf-8")


def _decode(text: Optional[bytes]) -> Optional[str]:
    return None if text is None else text.decode("utf-8")


def _text(text: Optional[bytes]) -> str:
    return text.decode("utf-8") if text is not None else ""


def _word(kind: type[Word], describe: Callable[[int], bytes], value: int) -> Word:
    """A C enumeration's value as this package's enumeration, through the library's own word."""
    word = _text(describe(value))
    try:
        return kind(word)
    except ValueError:
        raise InternalError(ErrorCode.INTERNAL, f"the library gave {kind.__name__} {value}, "
                            "which this package does not know") from None


def _call(function: Callable[..., int], *arguments: Any) -> None:
    """A call of the C interface that raises the library's failure as its exception."""
    error = ctypes.POINTER(_native.Error)()
    code = function(*arguments, ctypes.byref(error))
    if code == ErrorCode.OK:
        return
    lib = library()
    message = _text(lib.orv_error_message(error)) if error else ""
    lib.orv_error_free(error)
    raise error_for(code, message)


def _texts(array: Any, count: int) -> tuple[str, ...]:
    return tuple(_text(array[i]) for i in range(count))


def _replay(view: _native.Replay) -> Replay:
    return Replay(
        replayed=bool(view.replayed),
        time=_text(view.time),
        remote_commit=_text(view.remote_commit),
        head=_text(view.head),
        brought_in_count=view.brought_in_count,
        brought_in=_texts(view.brought_in, view.brought_in_listed),
        agent_won=_texts(view.agent_won, view.agent_won_count),
        kept_uncommitted=_texts(view.kept_uncommitted, view.kept_uncommitted_count),
        unsettled=_texts(view.unsettled, view.unsettled_count),
    )


def _sync_report(view: _native.SyncReport) -> SyncReport:
    return SyncReport(
        outcome=_word(SyncOutcome, library().orv_sync_outcome_word, view.outcome),
        reason=_decode(view.reason),
        next_retry_after=_decode(view.next_retry_after),
        replay=_replay(view.replay[0]) if view.replay else None,
    )


def _commit_result(view: _native.CommitResult) -> CommitResult:
    return CommitResult(commit=_decode(view.commit), sync=_sync_report(view.sync))


def _commit_info(view: _native.CommitInfo) -> CommitInfo:
    return CommitInfo(commit=_text(view.commit), time=_text(view.time), subject=_text(view.subject))


def _count(value: int) -> Optional[int]:
    return None if value < 0 else value


def _agent_status(view: _native.AgentStatus) -> AgentStatus:
    return AgentStatus(
        id=_text(view.id),
        worktree=_text(view.worktree),
        has_worktree=bool(view.has_worktree),
        branch=_decode(view.branch),
        last_commit=_commit_info(view.last_commit[0]) if view.last_commit else None,
        uncommitted=_count(view.uncommitted),
        untracked=_count(view.untracked),
        remote=Divergence(view.ahead, view.behind) if view.has_remote else None,
        stash=[_commit_info(view.stash[i]) for i in range(view.stash_count)],
        salvage=[
            SalvageDir(_text(view.salvage[i].path), view.salvage[i].entries)
            for i in range(view.salvage_count)
        ],
        problems=[_text(view.problems[i]) for i in range(view.problem_count)],
    )


class _Result:
    """A result the library handed out, given back to its free function when done with."""

    def __init__(self, struct: type, free: Callable[[Any], None]) -> None:
        self.pointer = ctypes.POINTER(struct)()
        self._free = free

    def __enter__(self) -> "_Result":
        return self

    def __exit__(self, *_: object) -> None:
        if self.pointer:
            self._free(self.pointer)

    @property
    def slot(self) -> Any:
        return ctypes.byref(self.pointer)

    @property
    def view(self) -> Any:
        return self.pointer[0]


class Home:
    """A home: the directory that holds the agents' worktrees, their repository and the sync's
    settings.

    ``Home()`` follows the default rules as they are now (``ORV_HOME`` when set, else the
    platform's default, ``~/.local/share/orv`` on Linux); ``Home(path)`` names one. Opening
    creates nothing: the first call that writes makes the home. One Home may be used from many
    threads at once; calls on one agent wait their turn, in this process and in any other. Close
    it (or use ``with``) once no call is running.

    Every call raises an :class:`orv.OrvError` subclass on failure, carrying the code and the
    library's message. A failed sync is no failure: the commit is made, and its result says what
    became of the sync.
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self._handle = ctypes.POINTER(_native.Home)()
        _call(
            library().orv_home_open,
            None if path is None else _encode(path),
            ctypes.byref(self._handle),
        )

    def __enter__(self) -> "Home":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone before the handle
            pass

    def close(self) -> None:
        """Lets go of the handle; later calls raise ValueError."""
        handle = getattr(self, "_handle", None)
        if handle:
            library().orv_home_close(handle)
            self._handle = ctypes.POINTER(_native.Home)()

    def _open_handle(self) -> Any:
        if not self._handle:
            raise ValueError("the Home is closed")
        return self._handle

    @property
    def path(self) -> str:
        """The home's directory, absolute."""
        return _text(library().orv_home_path(self._open_handle()))

    def ensure_agent(self, agent_id: str) -> Agent:
        """Makes the agent (its worktree on branch ``a-<id>``) unless the home has it. The only
        call that creates an agent: every other raises UnknownAgentError for an id the home does
        not know."""
        lib = library()
        with _Result(_native.Agent, lib.orv_agent_free) as made:
            _call(lib.orv_agent_ensure, self._open_handle(), _encode(agent_id), made.slot)
            view = made.view
            return Agent(_text(view.id), _text(view.worktree), bool(view.created))

    def commit(
        self,
        agent_id: str,
        paths: Iterable[PathLike],
        message: str,
        *,
        wait_for_sync: bool = True,
    ) -> CommitResult:
        """Commits those files of the agent's worktree (relative to it; file names, never
        patterns) with ``message`` and the library's stamp, then syncs when sync is on. Nothing to
        commit gives a result whose ``commit`` is None. With ``wait_for_sync=False`` the commit
        never waits for the network: its branch goes to a sync in the background of this
        handle's (the outcome is QUEUED), which pushes many agents in one push and records each
        outcome as usual; ``wait_for_sync()`` waits for it."""
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]  # one path, not the letters of one
        encoded = [_encode(path) for path in paths]
        array = (ctypes.c_char_p * len(encoded))(*encoded)
        lib = library()
        with _Result(_native.CommitResult, lib.orv_commit_result_free) as made:
            _call(
                lib.orv_commit if wait_for_sync else lib.orv_commit_nowait,
                self._open_handle(),
                _encode(agent_id),
                array,
                len(encoded),
                _encode(message),
                made.slot,
            )
            return _commit_result(made.view)

    def wait_for_sync(self, timeout: float) -> bool:
        """Waits until the sync in the background has nothing queued left (a back-off window
        holds what is queued), at most ``timeout`` seconds. True when nothing is left."""
        settled = ctypes.c_int(0)
        milliseconds = max(0, min(int(timeout * 1000), 2**32 - 1))
        _call(library().orv_sync_wait, self._open_handle(), milliseconds, ctypes.byref(settled))
        return bool(settled.value)

    def sync_now(self, agent_id: str) -> SyncReport:
        """Syncs the agent's branch now, inside the back-off window too; recorded as after a
        commit. OFF or STOPPED when sync is not on."""
        lib = library()
        with _Result(_native.SyncReport, lib.orv_sync_report_free) as made:
            _call(lib.orv_sync_now, self._open_handle(), _encode(agent_id), made.slot)
            return _sync_report(made.view)

    def enable_sync(self, remote_url: str) -> None:
        """Pushes every agent's branch to ``remote_url`` after each commit from now on (a local
        path is stored absolute); clears the record of earlier failures."""
        _call(library().orv_sync_enable, self._open_handle(), _encode(remote_url))

    def disable_sync(self) -> None:
        """Stops syncing; the remote is kept."""
        _call(library().orv_sync_disable, self._open_handle())

    def agent_status(self, agent_id: str) -> AgentStatus:
        """One agent, its worktree looked at."""
        lib = library()
        with _Result(_native.AgentStatus, lib.orv_agent_status_free) as made:
            _call(lib.orv_agent_status_get, self._open_handle(), _encode(agent_id), made.slot)
            return _agent_status(made.view)

    def status(self, worktrees: bool = False) -> HomeStatus:
        """The home and every agent in it; reads only, creating nothing. With ``worktrees``, each
        agent's uncommitted and untracked files are counted too (one more git run per agent)."""
        lib = library()
        with _Result(_native.HomeStatus, lib.orv_home_status_free) as made:
            _call(lib.orv_home_status_get, self._open_handle(), 1 if worktrees else 0, made.slot)
            view = made.view
            record = SyncRecord(
                state=_word(SyncState, lib.orv_sync_state_word, view.sync_state),
                remote_url=_decode(view.remote_url),
                consecutive_failures=view.consecutive_failures,
                last_failure_time=_decode(view.last_failure_time),
                last_failure_reason=_decode(view.last_failure_reason),
                next_retry_after=_decode(view.next_retry_after),
                settings_unreadable=bool(view.settings_unreadable),
            )
            agents = [_agent_status(view.agents[i]) for i in range(view.agent_count)]
            return HomeStatus(_text(view.home), bool(view.home_exists), record, agents)

    def log(
        self, agent_id: str, path: Optional[PathLike] = None, max_count: int = 0
    ) -> list[LogEntry]:
        """The agent's commits, newest first; with ``path``, those that changed it; at most
        ``max_count`` (0: all)."""
        lib = library()
        with _Result(_native.Log, lib.orv_log_free) as made:
            _call(
                lib.orv_log_get,
                self._open_handle(),
                _encode(agent_id),
                None if path is None else _encode(path),
                max_count,
                made.slot,
            )
            view = made.view
            return [
                LogEntry(
                    commit=_text(entry.commit),
                    short_commit=_text(entry.short_commit),
                    time=_text(entry.time),
                    subject=_text(entry.subject),
                    project=_decode(entry.project),
                )
                for entry in (view.entries[i] for i in range(view.count))
            ]

    def restore(
        self, agent_id: str, path: PathLike, commit: str, force: bool = False
    ) -> RestoreResult:
        """Brings ``path`` back as it was at ``commit`` and commits that as "restore <path> from
        <short id>", then syncs; history is never rewritten. Uncommitted changes to the path
        raise RefusedError unless ``force``."""
        lib = library()
        with _Result(_native.RestoreResult, lib.orv_restore_result_free) as made:
            _call(
                lib.orv_restore,
                self._open_handle(),
                _encode(agent_id),
                _encode(path),
                _encode(commit),
                1 if force else 0,
                made.slot,
            )
            view = made.view
            return RestoreResult(_text(view.from_commit), _commit_result(view.commit))

    def repair(self) -> RepairReport:
        """Checks the home and mends what is safe to mend; the rest is reported with a next
        step."""
        lib = library()
        with _Result(_native.RepairReport, lib.orv_repair_report_free) as made:
            _call(lib.orv_repair, self._open_handle(), made.slot)
            view = made.view
            agents = [
                AgentRepair(
                    id=_text(agent.id),
                    worktree=_word(WorktreeRepair, lib.orv_worktree_repair_word, agent.worktree),
                    cleared_stale_lock=bool(agent.cleared_stale_lock),
                    error=_decode(agent.error),
                )
                for agent in (view.agents[i] for i in range(view.agent_count))
            ]
            checks = [
                RepairCheck(
                    what=_text(check.what),
                    outcome=_word(CheckOutcome, lib.orv_check_outcome_word, check.outcome),
                    detail=_text(check.detail),
                    next_step=_decode(check.next_step),
                )
                for check in (view.checks[i] for i in range(view.check_count))
            ]
            return RepairReport(
                repository=_text(view.repository),
                bootstrapped=bool(view.bootstrapped),
                migrated=view.migrated,
                migration_error=_decode(view.migration_error),
                agents=agents,
                checks=checks,
                still_broken=bool(view.still_broken),
            )

    def __repr__(self) -> str:
        return f"orv.Home({self.path!r})" if self._handle else "orv.Home(closed)"
