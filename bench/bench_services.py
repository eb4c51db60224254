"""The servers a bench runs against: the URL it was given, or throw-away ones that scripts/test-services.sh starts
for the run and stops after it; and a fresh store on them for each run."""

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


class RunStores:
    """A fresh store per run on the chosen kind, its options for Queue(**options): a SQLite file in `tmp`, a
    PostgreSQL schema, or Redis database `redis_db` flushed; `name` tells the bench's files and schemas apart.
    drop() removes them at the end."""

    def __init__(self, kind, url, tmp, name, redis_db):
        self.kind, self.url, self.tmp, self.name, self.redis_db = kind, url, tmp, name, redis_db
        self.runs = 0
        self.schemas = []

    def fresh(self):
        self.runs += 1
        if self.kind == "sqlite":
            return {"db_path": os.path.join(self.tmp, f"{self.name}-{self.runs}.db")}
        if self.kind == "postgres":
            schema = f"bench_{self.name}_{os.getpid()}_{self.runs}"
            self.schemas.append(schema)
            return {"backend": "postgres", "db_url": self.url, "schema": schema}
        from redis_worker_bench import db_url, flush

        flush(self.url, self.redis_db)
        return {"backend": "redis", "db_url": db_url(self.url, self.redis_db)}

    def drop(self):
        if self.kind == "postgres":
            for schema in self.schemas:
                subprocess.run(["psql", self.url, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                               capture_output=True, text=True)
        elif self.kind == "redis":
            from redis_worker_bench import flush

            flush(self.url, self.redis_db)
