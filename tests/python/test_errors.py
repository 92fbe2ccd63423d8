"""Failures as exceptions carrying the library's code and words."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest

import orv
from conftest import git_plain, write


def commit_missing_file(home: orv.Home) -> object:
    return home.commit("quill", ["missing.md"], "gone")


@pytest.mark.parametrize(
    ("call", "error", "code", "words"),
    [
        (lambda h: h.ensure_agent("../escape"), orv.InvalidIdError, orv.ErrorCode.INVALID_ID,
         "invalid id"),
        (lambda h: h.ensure_agent("nul"), orv.InvalidIdError, orv.ErrorCode.INVALID_ID, "nul"),
        (lambda h: h.commit("bob", ["notes.md"], "typo"), orv.UnknownAgentError,
         orv.ErrorCode.UNKNOWN_AGENT, "agents: quill"),
        (lambda h: h.log("bob"), orv.UnknownAgentError, orv.ErrorCode.UNKNOWN_AGENT, "no agent bob"),
        (commit_missing_file, orv.GitFailedError, orv.ErrorCode.GIT, "missing.md"),
        (lambda h: h.restore("quill", "notes.md", "0000000"), orv.NotFoundError,
         orv.ErrorCode.NOT_FOUND, "0000000"),
        (lambda h: h.restore("quill", "gone.md", "HEAD"), orv.NotFoundError,
         orv.ErrorCode.NOT_FOUND, "gone.md"),
    ],
    ids=["path-in-id", "device-name", "unknown-agent", "unknown-agent-log", "missing-file",
         "unknown-commit", "path-not-at-commit"],
)
def test_failures_carry_code_and_words(
    home: orv.Home, call: Callable[[orv.Home], object], error: type, code: orv.ErrorCode,
    words: str
) -> None:
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "notes\n")
    home.commit("quill", ["notes.md"], "notes")
    with pytest.raises(error) as raised:
        call(home)
    assert isinstance(raised.value, orv.OrvError)
    assert raised.value.code == code
    assert words in raised.value.message and str(raised.value) == raised.value.message
    assert [a.id for a in home.status().agents] == ["quill"]  # nothing was made


def test_a_home_that_cannot_be_made(tmp_path: Path) -> None:
    (tmp_path / "a-file").write_text("not a directory\n")
    with orv.Home(tmp_path / "a-file" / "home") as home:
        with pytest.raises(orv.HomeError) as raised:
            home.ensure_agent("quill")
    assert raised.value.code == orv.ErrorCode.HOME and "home" in raised.value.message


def test_an_empty_home_path_is_refused() -> None:
    with pytest.raises(orv.InvalidArgumentError):
        orv.Home("")


def test_a_library_that_is_not_there_says_where_it_looked(tmp_path: Path) -> None:
    missing = tmp_path / "liborv-missing.so"
    env = dict(os.environ, ORV_LIBRARY=str(missing))
    done = subprocess.run(
        [sys.executable, "-c", "import orv; orv.Home()"], env=env, capture_output=True, text=True
    )
    assert done.returncode != 0
    assert str(missing) in done.stderr and "ORV_LIBRARY" in done.stderr


def test_a_repository_of_the_users_own_is_no_worktree(home: orv.Home) -> None:
    home.ensure_agent("quill")
    own = Path(home.path) / "psyches" / "tracked" / "agents" / "mine"
    git_plain("init", "-q", str(own))
    with pytest.raises(orv.WorktreeError) as raised:
        home.ensure_agent("mine")
    assert raised.value.code == orv.ErrorCode.WORKTREE
    assert (own / ".git").is_dir()  # left as it was


def test_without_git_the_error_says_so(
    home: orv.Home, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "no-programs").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "no-programs"))
    with pytest.raises(orv.GitUnavailableError) as raised:
        home.ensure_agent("quill")
    assert raised.value.code == orv.ErrorCode.GIT_UNAVAILABLE and "git" in raised.value.message
