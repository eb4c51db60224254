"""The README's example runs as written, in a fresh directory."""

import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_hello_enqueues_on_the_default_store(tmp_path):
    out = subprocess.run(
        [sys.executable, str(EXAMPLES / "hello.py")], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert "enqueued a batch of 5 jobs" in out.stdout
    assert (tmp_path / ".tarvon" / "tarvon.db").exists()


def readme_block(heading):
    """The first python block under `heading` in the README."""
    text = (EXAMPLES.parent / "README.md").read_text()
    section = text.split(f"\n## {heading}\n", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_the_readme_workflow_submits_its_two_steps(tmp_path):
    out = subprocess.run([sys.executable, "-c", readme_block("Workflows")], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "'extract': {'status': 'pending'" in out.stdout and "'load': {'status': 'pending'" in out.stdout
