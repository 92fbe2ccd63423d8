"""Fixtures of the Python package's tests: a home of its own in a temporary directory for each
test, bare remotes beside it, and nothing of the user's home, environment or git configuration
touched (pytest's monkeypatch puts every variable back)."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Iterator

import pytest

import orv


@pytest.fixture(autouse=True)
def environment_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """ORV_HOME points into the test's directory, so that a call that escaped its Home's home
    can reach no real one; and none may reach this one either."""
    trap = tmp_path / "environment-home"
    monkeypatch.setenv("ORV_HOME", str(trap))
    yield trap
    assert not trap.exists(), "a call went to the environment's home instead of its Home's"


@pytest.fixture
def home(tmp_path: Path) -> Iterator[orv.Home]:
    """A home that does not exist yet, in the test's own directory."""
    with orv.Home(tmp_path / "home") as opened:
        yield opened


def git_plain(*args: str) -> str:
    """git as a fixture runs it: none of the user's configuration, English words."""
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, LC_ALL="C")
    env.pop("LANGUAGE", None)
    done = subprocess.run(["git", *args], env=env, capture_output=True, text=True, check=True)
    return done.stdout.strip()


@pytest.fixture
def bare_remote(tmp_path: Path) -> Path:
    remote = tmp_path / "remote.git"
    git_plain("init", "--bare", "-q", str(remote))
    return remote


def write(agent: orv.Agent, name: str, text: str) -> None:
    (Path(agent.worktree) / name).write_text(text, encoding="utf-8")
