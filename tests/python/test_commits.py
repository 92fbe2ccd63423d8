"""An agent's life through the package on a fresh home: ensure, commit, log, restore, status,
repair; and the results' types."""

from __future__ import annotations

import dataclasses
import shutil
from pathlib import Path

import pytest

import orv
from conftest import write


def test_commit_log_restore_status_and_repair(home: orv.Home) -> None:
    agent = home.ensure_agent("quill")
    assert agent.created and Path(agent.worktree).is_dir()
    assert Path(agent.worktree).is_relative_to(home.path)
    assert not home.ensure_agent("quill").created

    write(agent, "notes.md", "first notes\n")
    first = home.commit("quill", ["notes.md"], "first notes")
    assert first.commit is not None and len(first.commit) == 40
    assert first.sync == orv.SyncReport(orv.SyncOutcome.OFF)
    assert first.sync.synced

    assert home.commit("quill", ["notes.md"], "unchanged").commit is None

    write(agent, "notes.md", "second thoughts\n")
    second = home.commit("quill", "notes.md", "second thoughts")  # one path, not its letters
    log = home.log("quill")
    assert [entry.commit for entry in log] == [second.commit, first.commit]
    assert [entry.subject for entry in log] == ["second thoughts", "first notes"]
    assert all(entry.short_commit and entry.commit.startswith(entry.short_commit) for entry in log)
    assert [entry.commit for entry in home.log("quill", "notes.md", max_count=1)] == [second.commit]
    assert home.log("quill", "other.md") == []

    restored = home.restore("quill", "notes.md", first.commit)
    assert restored.from_commit == first.commit
    assert restored.commit.commit is not None
    assert (Path(agent.worktree) / "notes.md").read_text() == "first notes\n"
    assert home.log("quill", max_count=1)[0].subject.startswith("restore notes.md from ")

    write(agent, "draft.md", "not committed\n")
    status = home.agent_status("quill")
    assert (status.id, status.has_worktree, status.branch) == ("quill", True, "a-quill")
    assert status.last_commit is not None and status.last_commit.commit == restored.commit.commit
    assert (status.uncommitted, status.untracked) == (0, 1)
    assert status.remote is None and status.stash == [] and status.problems == []

    overview = home.status()
    assert overview.home_exists and overview.home == home.path
    assert overview.sync.state is orv.SyncState.UNSET
    assert [a.id for a in overview.agents] == ["quill"]
    assert overview.agents[0].uncommitted is None  # worktrees not looked at
    assert home.status(worktrees=True).agents[0].untracked == 1

    report = home.repair()
    assert not report.still_broken
    assert [(a.id, a.worktree) for a in report.agents] == [("quill", orv.WorktreeRepair.PRESENT)]
    assert all(check.outcome is not orv.CheckOutcome.STILL_WRONG for check in report.checks)


def test_a_restore_over_uncommitted_changes_needs_force(home: orv.Home) -> None:
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "kept\n")
    kept = home.commit("quill", ["notes.md"], "kept").commit
    write(agent, "notes.md", "a draft\n")
    with pytest.raises(orv.RefusedError) as refused:
        home.restore("quill", "notes.md", kept)
    assert "notes.md" in refused.value.message
    assert (Path(agent.worktree) / "notes.md").read_text() == "a draft\n"
    home.restore("quill", "notes.md", kept, force=True)
    assert (Path(agent.worktree) / "notes.md").read_text() == "kept\n"


def test_status_of_a_home_that_is_not_there_makes_nothing(tmp_path: Path) -> None:
    with orv.Home(tmp_path / "nowhere") as home:
        overview = home.status(worktrees=True)
    assert not overview.home_exists and overview.agents == []
    assert overview.sync.state is orv.SyncState.UNSET
    assert not (tmp_path / "nowhere").exists()


def test_results_are_frozen_dataclasses(home: orv.Home) -> None:
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "x\n")
    result = home.commit("quill", ["notes.md"], "x")
    assert dataclasses.is_dataclass(result) and dataclasses.is_dataclass(result.sync)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.commit = "changed"  # type: ignore[misc]


@pytest.mark.parametrize(
    ("kind", "word_of", "count"),
    [
        (orv.SyncOutcome, "orv_sync_outcome_word", 7),
        (orv.SyncState, "orv_sync_state_word", 5),
        (orv.WorktreeRepair, "orv_worktree_repair_word", 4),
        (orv.CheckOutcome, "orv_check_outcome_word", 3),
    ],
)
def test_enumerations_hold_the_library_words(kind: type, word_of: str, count: int) -> None:
    words = [getattr(orv.library(), word_of)(value).decode() for value in range(count)]
    assert sorted(words) == sorted(member.value for member in kind)
    assert getattr(orv.library(), word_of)(count) == b""  # past the last one: no word


def test_the_version_is_the_library_one() -> None:
    parts = orv.version().split(".")
    assert len(parts) == 3 and all(part.isdigit() for part in parts)


def test_a_closed_home_refuses_calls(tmp_path: Path) -> None:
    home = orv.Home(tmp_path / "home")
    home.close()
    home.close()  # twice is harmless
    with pytest.raises(ValueError):
        home.ensure_agent("quill")


def test_an_agent_whose_worktree_is_gone_is_still_known(home: orv.Home) -> None:
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "kept on the branch\n")
    kept = home.commit("quill", ["notes.md"], "kept").commit
    shutil.rmtree(agent.worktree)
    assert [entry.commit for entry in home.log("quill")] == [kept]
    assert not home.agent_status("quill").has_worktree
    repaired = home.repair()
    assert [(a.id, a.worktree) for a in repaired.agents] == [("quill", orv.WorktreeRepair.ADDED)]
    assert (Path(agent.worktree) / "notes.md").read_text() == "kept on the branch\n"
