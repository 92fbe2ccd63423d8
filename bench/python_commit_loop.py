"""The Python side of bench_capi: commits through the orv package on request, timing each call.

    python3 python_commit_loop.py HOME AGENT

Reads a line per commit on standard input; writes a change to the agent's bench.md (untimed),
commits it with orv.Home.commit and answers with the call's own time in nanoseconds, or "error
<words>" when it failed. Ends at the end of its input."""

import sys
import time
from pathlib import Path

import orv


def main() -> int:
    home_path, agent_id = sys.argv[1], sys.argv[2]
    with orv.Home(home_path) as home:
        worktree = Path(home.ensure_agent(agent_id).worktree)
        for round_, _ in enumerate(sys.stdin):
            (worktree / "bench.md").write_text(f"python {round_}\n")
            start = time.perf_counter_ns()
            try:
                result = home.commit(agent_id, ["bench.md"], "bench")
                elapsed = time.perf_counter_ns() - start
                answer = str(elapsed) if result.commit else "error nothing committed"
            except orv.OrvError as error:
                answer = f"error {error.message}"
            print(answer.replace("\n", " "), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
