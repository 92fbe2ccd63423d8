"""The C interface (<orv/orv.h>) through ctypes: finding the shared library and declaring its
structs and functions as the header does. Nothing here is public; orv.Home is the way in."""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path

# The environment variable that names the shared library to load (a build tree's, for tests).
LIBRARY_VARIABLE = "ORV_LIBRARY"


def _library_file_name() -> str:
    if sys.platform == "win32":
        return "orv.dll"
    if sys.platform == "darwin":
        return "liborv.0.dylib"
    return "liborv.so.0"


def library_path() -> Path:
    """The shared library to load: ORV_LIBRARY when set, else the one installed beside the
    package."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return Path(named)
    return Path(__file__).resolve().parent / _library_file_name()


class Error(ctypes.Structure):
    """Opaque: only ever handled through a pointer."""


class Home(ctypes.Structure):
    """Opaque: only ever handled through a pointer."""


class Agent(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_char_p),
        ("worktree", ctypes.c_char_p),
        ("created", ctypes.c_int),
    ]


class Replay(ctypes.Structure):
    _fields_ = [
        ("replayed", ctypes.c_int),
        ("time", ctypes.c_char_p),
        ("remote_commit", ctypes.c_char_p),
        ("head", ctypes.c_char_p),
        ("brought_in_count", ctypes.c_size_t),
        ("brought_in", ctypes.POINTER(ctypes.c_char_p)),
        ("brought_in_listed", ctypes.c_size_t),
        ("agent_won", ctypes.POINTER(ctypes.c_char_p)),
        ("agent_won_count", ctypes.c_size_t),
        ("kept_uncommitted", ctypes.POINTER(ctypes.c_char_p)),
        ("kept_uncommitted_count", ctypes.c_size_t),
        ("unsettled", ctypes.POINTER(ctypes.c_char_p)),
        ("unsettled_count", ctypes.c_size_t),
    ]


class SyncReport(ctypes.Structure):
    _fields_ = [
        ("outcome", ctypes.c_int),
        ("reason", ctypes.c_char_p),
        ("next_retry_after", ctypes.c_char_p),
        ("replay", ctypes.POINTER(Replay)),
    ]


class CommitResult(ctypes.Structure):
    _fields_ = [
        ("commit", ctypes.c_char_p),
        ("sync", SyncReport),
    ]


class CommitInfo(ctypes.Structure):
    _fields_ = [
        ("commit", ctypes.c_char_p),
        ("time", ctypes.c_char_p),
        ("subject", ctypes.c_char_p),
    ]


class SalvageDir(ctypes.Structure):
    _fields_ = [
        ("path", ctypes.c_char_p),
        ("entries", ctypes.c_size_t),
    ]


class AgentStatus(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_char_p),
        ("worktree", ctypes.c_char_p),
        ("has_worktree", ctypes.c_int),
        ("branch", ctypes.c_char_p),
        ("last_commit", ctypes.POINTER(CommitInfo)),
        ("uncommitted", ctypes.c_int64),
        ("untracked", ctypes.c_int64),
        ("has_remote", ctypes.c_int),
        ("ahead", ctypes.c_uint32),
        ("behind", ctypes.c_uint32),
        ("stash", ctypes.POINTER(CommitInfo)),
        ("stash_count", ctypes.c_size_t),
        ("salvage", ctypes.POINTER(SalvageDir)),
        ("salvage_count", ctypes.c_size_t),
        ("problems", ctypes.POINTER(ctypes.c_char_p)),
        ("problem_count", ctypes.c_size_t),
    ]


class HomeStatus(ctypes.Structure):
    _fields_ = [
        ("home", ctypes.c_char_p),
        ("home_exists", ctypes.c_int),
        ("sync_state", ctypes.c_int),
        ("remote_url", ctypes.c_char_p),
        ("consecutive_failures", ctypes.c_uint32),
        ("last_failure_time", ctypes.c_char_p),
        ("last_failure_reason", ctypes.c_char_p),
        ("next_retry_after", ctypes.c_char_p),
        ("settings_unreadable", ctypes.c_int),
        ("agents", ctypes.POINTER(AgentStatus)),
        ("agent_count", ctypes.c_size_t),
    ]


class LogEntry(ctypes.Structure):
    _fields_ = [
        ("commit", ctypes.c_char_p),
        ("short_commit", ctypes.c_char_p),
        ("time", ctypes.c_char_p),
        ("subject", ctypes.c_char_p),
        ("project", ctypes.c_char_p),
    ]


class Log(ctypes.Structure):
    _fields_ = [
        ("entries", ctypes.POINTER(LogEntry)),
        ("count", ctypes.c_size_t),
    ]


class RestoreResult(ctypes.Structure):
    _fields_ = [
        ("from_commit", ctypes.c_char_p),
        ("commit", CommitResult),
    ]


class AgentRepair(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_char_p),
        ("worktree", ctypes.c_int),
        ("cleared_stale_lock", ctypes.c_int),
        ("error", ctypes.c_char_p),
    ]


class RepairCheck(ctypes.Structure):
    _fields_ = [
        ("what", ctypes.c_char_p),
        ("outcome", ctypes.c_int),
        ("detail", ctypes.c_char_p),
        ("next_step", ctypes.c_char_p),
    ]


class RepairReport(ctypes.Structure):
    _fields_ = [
        ("repository", ctypes.c_char_p),
        ("bootstrapped", ctypes.c_int),
        ("migrated", ctypes.c_uint32),
        ("migration_error", ctypes.c_char_p),
        ("agents", ctypes.POINTER(AgentRepair)),
        ("agent_count", ctypes.c_size_t),
        ("checks", ctypes.POINTER(RepairCheck)),
        ("check_count", ctypes.c_size_t),
        ("still_broken", ctypes.c_int),
    ]


_c_int = ctypes.c_int
_text = ctypes.c_char_p
_size = ctypes.c_size_t
_home = ctypes.POINTER(Home)
_error_slot = ctypes.POINTER(ctypes.POINTER(Error))


def _out(struct: type) -> object:
    return ctypes.POINTER(ctypes.POINTER(struct))


# Every function of the header: (result type, argument types). The calls that do the work return
# an orv_code and end with the error's out parameter; free functions take what they free.
_FUNCTIONS: dict[str, tuple[object, list[object]]] = {
    "orv_error_code": (_c_int, [ctypes.POINTER(Error)]),
    "orv_error_message": (_text, [ctypes.POINTER(Error)]),
    "orv_error_free": (None, [ctypes.POINTER(Error)]),
    "orv_version": (_text, []),
    "orv_home_open": (_c_int, [_text, ctypes.POINTER(_home), _error_slot]),
    "orv_home_close": (None, [_home]),
    "orv_home_path": (_text, [_home]),
    "orv_agent_ensure": (_c_int, [_home, _text, _out(Agent), _error_slot]),
    "orv_agent_free": (None, [ctypes.POINTER(Agent)]),
    "orv_sync_outcome_word": (_text, [_c_int]),
    "orv_commit": (
        _c_int,
        [_home, _text, ctypes.POINTER(_text), _size, _text, _out(CommitResult), _error_slot],
    ),
    "orv_commit_result_free": (None, [ctypes.POINTER(CommitResult)]),
    "orv_commit_nowait": (
        _c_int,
        [_home, _text, ctypes.POINTER(_text), _size, _text, _out(CommitResult), _error_slot],
    ),
    "orv_sync_wait": (_c_int, [_home, ctypes.c_uint32, ctypes.POINTER(_c_int), _error_slot]),
    "orv_sync_now": (_c_int, [_home, _text, _out(SyncReport), _error_slot]),
    "orv_sync_report_free": (None, [ctypes.POINTER(SyncReport)]),
    "orv_sync_enable": (_c_int, [_home, _text, _error_slot]),
    "orv_sync_disable": (_c_int, [_home, _error_slot]),
    "orv_agent_status_get": (_c_int, [_home, _text, _out(AgentStatus), _error_slot]),
    "orv_agent_status_free": (None, [ctypes.POINTER(AgentStatus)]),
    "orv_sync_state_word": (_text, [_c_int]),
    "orv_home_status_get": (_c_int, [_home, _c_int, _out(HomeStatus), _error_slot]),
    "orv_home_status_free": (None, [ctypes.POINTER(HomeStatus)]),
    "orv_log_get": (_c_int, [_home, _text, _text, _size, _out(Log), _error_slot]),
    "orv_log_free": (None, [ctypes.POINTER(Log)]),
    "orv_restore": (
        _c_int,
        [_home, _text, _text, _text, _c_int, _out(RestoreResult), _error_slot],
    ),
    "orv_restore_result_free": (None, [ctypes.POINTER(RestoreResult)]),
    "orv_worktree_repair_word": (_text, [_c_int]),
    "orv_check_outcome_word": (_text, [_c_int]),
    "orv_repair": (_c_int, [_home, _out(RepairReport), _error_slot]),
    "orv_repair_report_free": (None, [ctypes.POINTER(RepairReport)]),
}


def load(path: Path | None = None) -> ctypes.CDLL:
    """The shared library with every function's prototype declared. ctypes lets go of the
    interpreter's lock during each call, so threads commit in parallel."""
    where = path if path is not None else library_path()
    try:
        library = ctypes.CDLL(str(where))
    except OSError as error:
        raise ImportError(
            f"orv: cannot load the C library {where}: {error} (installed, it lies beside the "
            f"package; else set {LIBRARY_VARIABLE} to its path)"
        ) from error
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library
