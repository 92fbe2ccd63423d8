"""The Python package as its user meets it first, against the home the default rules give
(ORV_HOME): the same steps and the same line as the C++ consumer."""

from pathlib import Path

import orv

with orv.Home() as home:
    agent = home.ensure_agent("quill")
    Path(agent.worktree, "notes.md").write_text("from a Python consumer\n")
    result = home.commit("quill", ["notes.md"], "consumer commit")
    status = home.status()
    assert result.commit is not None and len(status.agents) == 1
    print(f"committed on {status.agents[0].branch}; sync {status.sync.state.value}")
