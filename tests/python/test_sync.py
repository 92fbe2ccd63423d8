"""The sync through the package: to a bare remote on disk, and to one that is not there."""

from __future__ import annotations

import json
from pathlib import Path

import orv
from conftest import git_plain, write


def test_commits_reach_a_bare_remote(home: orv.Home, bare_remote: Path) -> None:
    home.enable_sync(str(bare_remote))
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "synced\n")
    result = home.commit("quill", ["notes.md"], "synced")
    assert result.sync == orv.SyncReport(orv.SyncOutcome.PUSHED)
    assert git_plain("--git-dir", str(bare_remote), "rev-parse", "a-quill") == result.commit
    assert home.sync_now("quill").outcome is orv.SyncOutcome.PUSHED

    status = home.agent_status("quill")
    assert status.remote == orv.Divergence(ahead=0, behind=0)
    record = home.status().sync
    assert record.state is orv.SyncState.ENABLED
    assert record.remote_url == str(bare_remote)
    assert record.consecutive_failures == 0 and record.last_failure_reason is None

    home.disable_sync()
    write(agent, "notes.md", "local only\n")
    assert home.commit("quill", ["notes.md"], "local").sync.outcome is orv.SyncOutcome.OFF
    assert home.status().sync.state is orv.SyncState.DECLINED


def test_a_failed_sync_is_recorded_and_backs_off(home: orv.Home, tmp_path: Path) -> None:
    home.enable_sync(str(tmp_path / "no-such-remote.git"))
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "one\n")
    failed = home.commit("quill", ["notes.md"], "one")
    assert failed.commit is not None  # the commit is made all the same
    assert failed.sync.outcome is orv.SyncOutcome.FAILED and not failed.sync.synced
    assert failed.sync.reason is not None and failed.sync.reason.startswith("nonzero: ")
    assert failed.sync.next_retry_after is not None

    write(agent, "notes.md", "two\n")
    held = home.commit("quill", ["notes.md"], "two")
    assert held.sync == orv.SyncReport(
        orv.SyncOutcome.BACKING_OFF, failed.sync.reason, failed.sync.next_retry_after
    )
    assert home.sync_now("quill").outcome is orv.SyncOutcome.FAILED  # runs inside the window
    record = home.status().sync
    assert record.consecutive_failures == 2
    assert record.last_failure_reason == failed.sync.reason


def test_a_password_in_the_remote_never_comes_back(home: orv.Home) -> None:
    home.enable_sync("https://me:secret@127.0.0.1:9/none.git")
    assert home.status().sync.remote_url == "https://127.0.0.1:9/none.git"


def test_a_stopped_sync_says_why(home: orv.Home, tmp_path: Path) -> None:
    agent = home.ensure_agent("quill")
    # As the sync leaves the record once it found the remote gone.
    settings = {
        "sync": {
            "state": "failing",
            "remote_url": str(tmp_path / "gone.git"),
            "consecutive_failures": 0,
            "recovered_aborts": 0,
            "last_failure_ts": "2026-12-14T11:22:19Z",
            "last_failure_reason": "remote-404",
        }
    }
    (Path(home.path) / "settings.json").write_text(json.dumps(settings))
    write(agent, "notes.md", "kept here\n")
    stopped = home.commit("quill", ["notes.md"], "kept here")
    assert stopped.commit is not None
    assert stopped.sync == orv.SyncReport(orv.SyncOutcome.STOPPED, "remote-404", None)
    assert home.sync_now("quill") == orv.SyncReport(orv.SyncOutcome.STOPPED, "remote-404", None)
    assert home.status().sync.state is orv.SyncState.FAILING


def test_without_sync_a_sync_now_is_off(home: orv.Home) -> None:
    home.ensure_agent("quill")
    assert home.sync_now("quill") == orv.SyncReport(orv.SyncOutcome.OFF)
