"""The servers a bench runs against: the URL it was given, or throw-away ones that scripts/test-services.sh starts
for the run and stops after it."""

import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SERVICES = Path(__file__).resolve().parent.parent / "scripts" / "test-services.sh"


@contextlib.contextmanager
def server_url(url, variable, what):
    """`url` when given; otherwise the URL test-services.sh exports as `variable` (e.g. "TARVON_TEST_PG_URL") for
    servers of this run's own. `what` names the server in the error when none is printed."""
    if url:
        yield url
        return
    with tempfile.TemporaryDirectory(prefix="tarvon-bench-svc-") as state:
        env = dict(os.environ, TARVON_SERVICES_DIR=state)
        started = subprocess.run(["bash", str(SERVICES), "start"], env=env, check=True, capture_output=True,
                                 text=True)
        try:
            found = [line.split("=", 1)[1] for line in started.stdout.splitlines()
                     if line.startswith(f"export {variable}=")]
            if not found:
                sys.exit(f"{Path(sys.argv[0]).stem}: test-services.sh printed no {what} URL:\n" + started.stderr)
            yield found[0]
        finally:
            subprocess.run(["bash", str(SERVICES), "stop"], env=env, capture_output=True, text=True)
