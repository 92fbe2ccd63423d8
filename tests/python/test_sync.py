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


def test_a_commit_that_does_not_wait_is_pushed_in_the_background(
    home: orv.Home, bare_remote: Path
) -> None:
    home.enable_sync(str(bare_remote))
    commits = {}
    for name in ("quill", "bob"):
        agent = home.ensure_agent(name)
        write(agent, "notes.md", f"{name}'s notes\n")
        result = home.commit(name, ["notes.md"], "notes", wait_for_sync=False)
        assert result.commit is not None
        assert result.sync == orv.SyncReport(orv.SyncOutcome.QUEUED)
        commits[name] = result.commit
    assert home.wait_for_sync(60)
    for name, commit in commits.items():
        assert git_plain("--git-dir", str(bare_remote), "rev-parse", f"a-{name}") == commit
    record = home.status().sync
    assert record.consecutive_failures == 0 and record.last_failure_reason is None


def test_a_background_failure_is_recorded_once(home: orv.Home, tmp_path: Path) -> None:
    home.enable_sync(str(tmp_path / "no-such-remote.git"))
    for name in ("quill", "bob", "carol"):
        write(home.ensure_agent(name), "notes.md", "one\n")
        assert home.commit(name, ["notes.md"], "one", wait_for_sync=False).commit is not None
    # The window the failure opened holds what is queued: not settled within a moment.
    assert not home.wait_for_sync(3)
    record = home.status().sync
    assert record.consecutive_failures == 1
    assert record.last_failure_reason is not None
    write(home.ensure_agent("quill"), "notes.md", "two\n")
    held = home.commit("quill", ["notes.md"], "two", wait_for_sync=False)
    assert held.sync.outcome is orv.SyncOutcome.BACKING_OFF


def test_a_commit_tells_what_the_replay_decided(home: orv.Home, bare_remote: Path,
                                                tmp_path: Path) -> None:
    home.enable_sync(str(bare_remote))
    agent = home.ensure_agent("quill")
    write(agent, "notes.md", "first\n")
    assert home.commit("quill", ["notes.md"], "first").sync.outcome is orv.SyncOutcome.PUSHED
    assert home.commit("quill", ["notes.md"], "nothing").sync.replay is None
    elsewhere = tmp_path / "elsewhere"
    git_plain("clone", "-q", "--branch", "a-quill", str(bare_remote), str(elsewhere))
    (elsewhere / "other.md").write_text("from another machine\n", encoding="utf-8")
    git_plain("-C", str(elsewhere), "add", "other.md")
    git_plain("-C", str(elsewhere), "-c", "user.name=t", "-c", "user.email=t@x", "commit", "-qm",
              "elsewhere")
    git_plain("-C", str(elsewhere), "push", "-q", "origin", "a-quill")
    remote_tip = git_plain("-C", str(elsewhere), "rev-parse", "HEAD")

    write(agent, "notes.md", "second\n")
    result = home.commit("quill", ["notes.md"], "second")
    assert result.sync.outcome is orv.SyncOutcome.PUSHED
    replay = result.sync.replay
    assert replay is not None and replay.replayed
    assert replay.remote_commit == remote_tip
    assert replay.brought_in_count == 1 and replay.brought_in == (remote_tip,)
    assert replay.head == result.commit
    assert replay.agent_won == () and replay.unsettled == ()
