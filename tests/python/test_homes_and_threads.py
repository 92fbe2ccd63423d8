"""Which home a Home works on, and many threads working through Homes at once."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest

import orv
from conftest import write


def test_the_default_home_is_fixed_when_opened(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("ORV_HOME", str(tmp_path / "first"))
    with orv.Home() as home:
        monkeypatch.setenv("ORV_HOME", str(tmp_path / "second"))
        agent = home.ensure_agent("quill")
    assert Path(agent.worktree).is_relative_to(tmp_path / "first")
    assert not (tmp_path / "second").exists()


def test_a_relative_home_is_taken_against_the_directory_of_the_open(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    with orv.Home("relative-home") as home:
        monkeypatch.chdir("/")
        home.ensure_agent("quill")
        assert Path(home.path) == tmp_path / "relative-home"
    assert (tmp_path / "relative-home").is_dir()


def test_threads_commit_through_shared_homes(tmp_path: Path) -> None:
    homes = [orv.Home(tmp_path / "even"), orv.Home(tmp_path / "odd")]
    failures: list[BaseException] = []

    def work(index: int) -> None:
        home, agent_id = homes[index % 2], f"w{index}"
        try:
            agent = home.ensure_agent(agent_id)
            for round_ in range(4):
                write(agent, "notes.md", f"round {round_}\n")
                assert home.commit(agent_id, ["notes.md"], f"round {round_}").commit
        except BaseException as error:  # noqa: BLE001 - reported below, on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for index in range(8):
        agent_id = f"w{index}"
        assert len(homes[index % 2].log(agent_id)) == 4
        with pytest.raises(orv.UnknownAgentError):
            homes[(index + 1) % 2].log(agent_id)
    for home in homes:
        home.close()
