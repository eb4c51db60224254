"""The first-run example (examples/hello.py) runs a worker end to end in a fresh directory: every job finishes."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "hello.py"


def test_the_example_completes_its_jobs_and_prints_a_summary(tmp_path):
    for _ in range(2):  # a second run in the same directory finds the store as the first left it
        out = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        assert lines[-1] == "summary: 6 completed, 1 dead-lettered, 7 enqueued"
        assert any(line.startswith("  retrying emails.send") for line in lines)
        assert any(line.startswith("  dead-lettered reports.build") for line in lines)
