"""The library's failures as exceptions: each carries the C interface's code and the library's
message, and each code has a class of its own under OrvError."""

from __future__ import annotations

import enum


class ErrorCode(enum.IntEnum):
    """The codes of <orv/orv.h>."""

    OK = 0
    INVALID_ARGUMENT = 1
    INVALID_ID = 2
    UNKNOWN_AGENT = 3
    NOT_FOUND = 4
    REFUSED = 5
    GIT_UNAVAILABLE = 6
    GIT = 7
    WORKTREE = 8
    IO = 9
    HOME = 10
    NO_MEMORY = 11
    INTERNAL = 12


class OrvError(Exception):
    """A call of the library failed: `code` says how, `message` in the library's words."""

    def __init__(self, code: ErrorCode | int, message: str) -> None:
        try:
            self.code: ErrorCode | int = ErrorCode(code)
        except ValueError:
            self.code = code
        self.message = message
        super().__init__(message)


class InvalidArgumentError(OrvError):
    """Something the call needs was not given."""


class InvalidIdError(OrvError):
    """Not an agent id: ASCII letters, digits, "_" and "-"."""


class UnknownAgentError(OrvError):
    """The home has no such agent; Home.ensure_agent makes one."""


class NotFoundError(OrvError):
    """A commit, or a path at a commit, that is not there."""


class RefusedError(OrvError):
    """The call would overwrite changes nobody committed."""


class GitUnavailableError(OrvError):
    """git cannot be started."""


class GitFailedError(OrvError):
    """git ran and failed, or did not finish in time."""


class WorktreeError(OrvError):
    """The agent's directory is not one the library may use."""


class StorageError(OrvError):
    """The file system failed, or another writer held a lock too long."""


class HomeError(OrvError):
    """The home cannot be located or made."""


class OutOfMemoryError(OrvError):
    """The library ran out of memory."""


class InternalError(OrvError):
    """A fault of the library itself."""


_CLASSES: dict[int, type[OrvError]] = {
    ErrorCode.INVALID_ARGUMENT: InvalidArgumentError,
    ErrorCode.INVALID_ID: InvalidIdError,
    ErrorCode.UNKNOWN_AGENT: UnknownAgentError,
    ErrorCode.NOT_FOUND: NotFoundError,
    ErrorCode.REFUSED: RefusedError,
    ErrorCode.GIT_UNAVAILABLE: GitUnavailableError,
    ErrorCode.GIT: GitFailedError,
    ErrorCode.WORKTREE: WorktreeError,
    ErrorCode.IO: StorageError,
    ErrorCode.HOME: HomeError,
    ErrorCode.NO_MEMORY: OutOfMemoryError,
    ErrorCode.INTERNAL: InternalError,
}


def error_for(code: int, message: str) -> OrvError:
    """The exception of a code (OrvError itself for a code this package does not know)."""
    return _CLASSES.get(code, OrvError)(code, message)
