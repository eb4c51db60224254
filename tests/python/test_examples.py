"""The first-run example of the README (examples/hello.py) runs as written, in a fresh directory."""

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
    assert out.stdout.startswith("opened Queue(db_path='.tarvon/tarvon.db', "), out.stdout
    assert (tmp_path / ".tarvon" / "tarvon.db").exists()
