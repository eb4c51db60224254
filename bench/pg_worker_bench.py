"""Worker benchmark on PostgreSQL: a no-op task run by `run_worker` in one worker process on a PostgreSQL queue.

Prints, beside a reference measured in the same run on the same server:
  raw cycle    the reference: the bare SQL cycle every queue on this server pays per job, written directly with a
               plain driver (psycopg): a job row inserted; claimed by SELECT ... FOR UPDATE SKIP LOCKED and an
               UPDATE in one transaction; completed (row copied to a done table and deleted) in one transaction.
               Throughput over a pre-inserted backlog on one connection and on --workers connections (threads);
               latency from the insert (with a NOTIFY in its transaction, by a producer in another process) to
               the claim's commit in a consumer waiting on LISTEN;
  throughput   jobs/s of tarvon from the start of the worker run until the last of --jobs pre-enqueued jobs
               (one enqueue_batch call) is completed, workers=--workers, with default settings and with
               scheduler_batch_size=--batch-size;
  statements   per completed job, of the raw cycle and of each tarvon throughput run: the statements the server ran
               (pg_stat_statements, transaction control and settings, SET or set_config, not counted) and
               its COMMITs;
               printed only where the server loads pg_stat_statements (shared_preload_libraries), else "n/a";
  latency      enqueue-to-start p50/p99 of tarvon with push wake-ups (push_dispatch=True) and the producer in
               another process: --probes jobs enqueued one at a time, --gap ms apart, into an idle worker; each
               job carries its enqueue instant and the task notes when it starts.

--failing runs the throughput with a task that raises, each job enqueued with max_retries=0, so every job is
settled as a failure and moved to the dead-letter queue (the run ends when its dead_letter rows are all there), beside
the same raw cycle; the latency runs are left out.

--backlog 10000,100000 measures instead how the claim's cost follows the backlog: for each size a schema holding that
many pending jobs and the same worker run until --jobs of them are completed (default settings and
scheduler_batch_size=--batch-size), beside the raw cycle on one connection of the same repetition (--reps).

--blocked 100000 measures instead what jobs that cannot run cost the ones that can: a schema holding that many
pending jobs blocked on a dependency that never completes (a job of a queue no worker serves; the dependents on the
worker's queue at a higher priority, so they come first in its dispatch order), and the same worker run until --jobs
runnable jobs enqueued beside them are completed, against the same run in a schema without them (default settings
and scheduler_batch_size=--batch-size; each repetition enqueues its runnable jobs into the same two schemas), beside
the raw cycle on one connection of the same repetition (--reps).

Every run works in a schema of its own, dropped at the end. Without --pg-url the script starts a throw-away server
with scripts/test-services.sh (in a temporary TARVON_SERVICES_DIR) and stops it at the end.

Needs the built package (pip install . as in the README) and psycopg (pip install "psycopg[binary]").

Usage:
    python3 bench/pg_worker_bench.py [--pg-url URL] [--jobs 10000] [--workers 8] [--probes 300] [--gap 5]
                                     [--batch-size 32]
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import threading
import time

import cloudpickle

from bench_services import server_url
from bench_worker_runs import probe_waits, run_until

try:
    import psycopg
    from psycopg import sql
except ImportError:  # pragma: no cover - told to the user, not a test
    sys.exit('pg_worker_bench: the reference needs psycopg: pip install "psycopg[binary]"')

from tarvon import Queue


RAW_CHANNEL = "bench_raw_wake"


def server(url):
    """The given URL, or a throw-away server started for this run and stopped after it."""
    return server_url(url, "TARVON_TEST_PG_URL", "PostgreSQL")


class Schemas:
    """Fresh schemas for the runs, all dropped at the end."""

    def __init__(self, url):
        self.url = url
        self.names = []

    def new(self, label):
        name = f"bench_{label}_{os.getpid()}_{len(self.names)}"
        self.names.append(name)
        return name

    def drop_all(self):
        with psycopg.connect(self.url, autocommit=True) as c:
            for name in self.names:
                c.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(sql.Identifier(name)))


# ---- The reference: the bare SQL cycle. ----

RAW_TABLES = """
CREATE TABLE jobs (id BIGSERIAL PRIMARY KEY, status SMALLINT NOT NULL DEFAULT 0, scheduled_at BIGINT NOT NULL,
                   payload BYTEA, enqueued_ns BIGINT);
CREATE INDEX jobs_due ON jobs (status, scheduled_at);
CREATE TABLE done (id BIGINT PRIMARY KEY, payload BYTEA, completed_at BIGINT);
"""

CLAIM = ("SELECT id, enqueued_ns FROM jobs WHERE status = 0 AND scheduled_at <= %s ORDER BY scheduled_at, id "
         "LIMIT 1 FOR UPDATE SKIP LOCKED")


def raw_connect(url, schema):
    c = psycopg.connect(url)
    c.execute(sql.SQL("SET search_path TO {}").format(sql.Identifier(schema)))
    c.commit()
    return c


def raw_schema(url, schemas):
    schema = schemas.new("raw")
    with psycopg.connect(url, autocommit=True) as c:
        c.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(schema)))
        c.execute(sql.SQL("SET search_path TO {}").format(sql.Identifier(schema)))
        c.execute(RAW_TABLES)
    return schema


def raw_claim(c):
    """One claim transaction; the claimed (id, enqueued_ns), or None when nothing is due."""
    row = c.execute(CLAIM, (time.time_ns() // 1_000_000,)).fetchone()
    if row is None:
        c.commit()
        return None
    c.execute("UPDATE jobs SET status = 1 WHERE id = %s", (row[0],))
    c.commit()
    return row


def raw_complete(c, job_id):
    c.execute("INSERT INTO done SELECT id, payload, %s FROM jobs WHERE id = %s",
              (time.time_ns() // 1_000_000, job_id))
    c.execute("DELETE FROM jobs WHERE id = %s", (job_id,))
    c.commit()


def raw_throughput(url, schemas, jobs, connections, counter=None, counts_out=None):
    schema = raw_schema(url, schemas)
    with raw_connect(url, schema) as c:
        with c.cursor() as cur:
            cur.executemany("INSERT INTO jobs (scheduled_at, payload) VALUES (%s, %s)",
                            [(i, b"\x00") for i in range(jobs)])
        c.commit()
    conns = [raw_connect(url, schema) for _ in range(connections)]
    counts = [0] * connections

    def consume(k):
        while (row := raw_claim(conns[k])) is not None:
            raw_complete(conns[k], row[0])
            counts[k] += 1

    threads = [threading.Thread(target=consume, args=(k,)) for k in range(connections)]
    with counter.counting(counts_out) if counter else contextlib.nullcontext():
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
    for c in conns:
        c.close()
    return sum(counts) / elapsed, sum(counts)


RAW_PRODUCER = """
import sys, time, psycopg
from psycopg import sql
url, schema, probes, gap, channel = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
c = psycopg.connect(url)
c.execute(sql.SQL("SET search_path TO {}").format(sql.Identifier(schema)))
c.commit()
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
for _ in range(probes):
    now = time.time_ns()
    c.execute("INSERT INTO jobs (scheduled_at, payload, enqueued_ns) VALUES (%s, %s, %s)",
              (now // 1_000_000, b"\\x00", now))
    c.execute("SELECT pg_notify(%s, '')", (channel,))
    c.commit()
    time.sleep(gap / 1000)
"""


def raw_latency(url, schemas, probes, gap_ms):
    schema = raw_schema(url, schemas)
    listener = psycopg.connect(url, autocommit=True)
    listener.execute(sql.SQL("LISTEN {}").format(sql.Identifier(RAW_CHANNEL)))
    worker = raw_connect(url, schema)
    producer = subprocess.Popen([sys.executable, "-c", RAW_PRODUCER, url, schema, str(probes), str(gap_ms),
                                 RAW_CHANNEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert producer.stdout.readline().strip() == "ready"
    producer.stdin.write("go\n")
    producer.stdin.flush()
    waits = []
    deadline = time.monotonic() + 60 + probes * gap_ms / 1000
    while len(waits) < probes and time.monotonic() < deadline:
        for _ in listener.notifies(timeout=1.0, stop_after=1):
            pass
        # Notifications may coalesce: take whatever is due.
        while (row := raw_claim(worker)) is not None:
            waits.append(time.time_ns() - row[1])
            raw_complete(worker, row[0])
    producer.wait()
    listener.close()
    worker.close()
    return percentiles(waits, probes)


# ---- statements per job. ----

class ServerCounts:
    """Statements and commits the server counts while a run goes, where pg_stat_statements is loaded."""

    def __init__(self, url):
        self.url = url
        try:
            with psycopg.connect(url, autocommit=True) as c:
                c.execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
                c.execute("SELECT count(*) FROM pg_stat_statements").fetchone()
            self.ok = True
        except psycopg.Error:
            self.ok = False

    def _read(self):
        with psycopg.connect(self.url, autocommit=True) as c:
            row = c.execute(
                "SELECT coalesce(sum(calls) FILTER (WHERE query !~* %s), 0), "
                "coalesce(sum(calls) FILTER (WHERE query ~* '^\\s*COMMIT'), 0) FROM pg_stat_statements "
                "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                "AND query !~* 'pg_stat_statements|pg_database'",
                ("^\\s*(BEGIN|COMMIT|ROLLBACK|START|SET|SAVEPOINT|RELEASE|SELECT set_config\\()",)).fetchone()
        return int(row[0]), int(row[1])

    @contextlib.contextmanager
    def counting(self, out):
        """Fills `out` with (statements, commits) run on the server inside the block."""
        if not self.ok:
            yield
            return
        start = self._read()
        yield
        end = self._read()
        out.extend([end[0] - start[0], end[1] - start[1]])


def per_job(counts, jobs):
    if not counts:
        return "n/a (pg_stat_statements not loaded)"
    return f"{counts[0] / jobs:.2f} statements, {counts[1] / jobs:.2f} commits per job"


# ---- tarvon. ----

def pg_queue(url, schema, **options):
    return Queue(backend="postgres", db_url=url, schema=schema, **options)


def completed_jobs(url, schema):
    with psycopg.connect(url) as c:
        return c.execute(sql.SQL("SELECT COUNT(*) FROM {}.archived_jobs WHERE status = 2").format(
            sql.Identifier(schema))).fetchone()[0]





def dead_jobs(url, schema):
    with psycopg.connect(url) as c:
        return c.execute(sql.SQL("SELECT COUNT(*) FROM {}.dead_letter").format(sql.Identifier(schema))).fetchone()[0]


def throughput(url, schemas, jobs, workers, batch_size=None, counter=None, backlog=None, failing=False, schema=None):
    """Jobs/s until `jobs` are completed (with `failing`, dead-lettered), out of a backlog of `backlog` (default:
    `jobs`) pending jobs enqueued into `schema` (default: a new one)."""
    schema = schema or schemas.new("tp")
    q = pg_queue(url, schema, workers=workers, scheduler_batch_size=batch_size)
    count = [0]
    lock = threading.Lock()

    @q.task(name="bench.noop")
    def noop():
        with lock:
            count[0] += 1
        if failing:
            raise RuntimeError("bench failure")

    payload = cloudpickle.dumps(((), {}))
    pending = backlog or jobs
    for at in range(0, pending, 100_000):
        n = min(100_000, pending - at)
        q.engine.enqueue_batch(["bench.noop"] * n, [payload] * n, max_retries_list=[0] * n if failing else None)
    counts = []
    with counter.counting(counts) if counter else contextlib.nullcontext():
        if failing:
            # The task's count runs ahead of the settled failures: wait for the dead-letter rows themselves.
            with psycopg.connect(url) as watch:
                query = sql.SQL("SELECT COUNT(*) FROM {}.dead_letter").format(sql.Identifier(schema))
                dead = lambda: watch.execute(query).fetchone()[0]  # noqa: E731
                elapsed = run_until(q, lambda: count[0] >= jobs and dead() >= jobs, drain_timeout_secs=30)
        else:
            elapsed = run_until(q, lambda: count[0] >= jobs, drain_timeout_secs=30)
    settled = dead_jobs(url, schema) if failing else completed_jobs(url, schema)
    return jobs / elapsed, settled, counts


PRODUCER = """
import sys, time, cloudpickle
from tarvon._tarvon import VeZadad
url, schema, probes, gap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
q = VeZadad(backend="postgres", db_url=url, schema=schema)
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
for _ in range(probes):
    q.enqueue("bench.probe", cloudpickle.dumps(((time.time_ns(),), {})))
    time.sleep(gap / 1000)
"""


def latency(url, schemas, probes, gap_ms, workers):
    schema = schemas.new("lat")
    q = pg_queue(url, schema, workers=workers, push_dispatch=True)
    # 0.5 s lets the worker start listening.
    waits = probe_waits(q, [PRODUCER, url, schema, str(probes), str(gap_ms)], probes, 0.5)
    return percentiles(waits, probes)


def percentiles(waits, probes):
    waits = sorted(waits)
    if not waits:
        return float("nan"), float("nan"), 0
    pick = lambda p: waits[min(len(waits) - 1, int(p * len(waits)))] / 1e6  # noqa: E731
    return pick(0.50), pick(0.99), len(waits)


def machine():
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"nproc {os.cpu_count()}, load average {load}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pg-url", help="an existing server (default: start a throw-away one)")
    parser.add_argument("--jobs", type=int, default=10_000)
    parser.add_argument("--workers", type=int, default=8, help="concurrency of the one worker process")
    parser.add_argument("--probes", type=int, default=300)
    parser.add_argument("--gap", type=float, default=5.0, help="ms between two latency probes")
    parser.add_argument("--batch-size", type=int, default=32, help="claim batch of the batched throughput run")
    parser.add_argument("--backlog", help="comma-separated backlog sizes: measure the claim over each instead")
    parser.add_argument("--reps", type=int, default=1, help="repetitions of the --backlog and --blocked runs")
    parser.add_argument("--blocked", type=int,
                        help="measure instead the worker with this many blocked jobs pending ahead, and without them")
    parser.add_argument("--failing", action="store_true",
                        help="the throughput runs' task raises and each job is dead-lettered at its first failure")
    args = parser.parse_args()
    if args.backlog:
        backlog_main(args)
        return
    if args.blocked:
        blocked_main(args)
        return
    before = machine()
    with server(args.pg_url) as url:
        schemas = Schemas(url)
        try:
            counter = ServerCounts(url)
            raw_counts = []
            raw_one = raw_throughput(url, schemas, args.jobs, 1, counter, raw_counts)
            raw_many = raw_throughput(url, schemas, args.jobs, args.workers)
            raw_lat = None if args.failing else raw_latency(url, schemas, args.probes, args.gap)
            runs = [(batch, *throughput(url, schemas, args.jobs, args.workers, batch, counter, failing=args.failing))
                    for batch in (None, args.batch_size)]
            lat = None if args.failing else latency(url, schemas, args.probes, args.gap, args.workers)
        finally:
            schemas.drop_all()
    after = machine()
    task = "failing task (dead-lettered at once)" if args.failing else "no-op task"
    print(f"{task}, PostgreSQL, one worker process, workers={args.workers}, {args.jobs} jobs per run")
    print(f"machine: {before} at the start, {after} at the end")
    print(f"raw cycle       {raw_one[0]:12.0f} jobs/s   (reference: bare SQL claim + complete, one connection; "
          f"{raw_one[1]} jobs; {per_job(raw_counts, args.jobs)})")
    print(f"raw cycle       {raw_many[0]:12.0f} jobs/s   (reference: the same on {args.workers} connections; "
          f"{raw_many[1]} jobs)")
    for batch, rate, completed, counts in runs:
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        print(f"throughput      {rate:12.0f} jobs/s   ({rate / raw_one[0]:.2f}x raw on one connection, "
              f"{rate / raw_many[0]:.2f}x on {args.workers}; {setting}; {completed} of {args.jobs} "
              f"{'dead-lettered' if args.failing else 'completed'}; {per_job(counts, args.jobs)})")
    if args.failing:
        return
    print(f"raw latency p50 {raw_lat[0]:12.3f} ms       (reference: insert + NOTIFY in another process to the "
          f"claim's commit under LISTEN; {raw_lat[2]} of {args.probes} probes)")
    print(f"raw latency p99 {raw_lat[1]:12.3f} ms")
    print(f"latency p50     {lat[0]:12.3f} ms       (enqueue in another process to start, push wake-ups; "
          f"{lat[2]} of {args.probes} probes)")
    print(f"latency p99     {lat[1]:12.3f} ms")


def backlog_main(args):
    """The same worker over backlogs of each size: jobs/s for the first --jobs of them, beside the raw cycle on one
    connection measured in the same repetition."""
    sizes = [int(x) for x in args.backlog.split(",")]
    rows = {}
    with server(args.pg_url) as url:
        schemas = Schemas(url)
        try:
            for rep in range(args.reps):
                load = os.getloadavg()[0]
                raw = raw_throughput(url, schemas, args.jobs, 1)[0]
                rows.setdefault("raw", []).append(raw)
                line = [f"rep {rep + 1}: load {load:.1f}; raw {raw:.0f}"]
                for batch in (None, args.batch_size):
                    for size in sizes:
                        rate = throughput(url, schemas, min(args.jobs, size), args.workers, batch, None, size)[0]
                        rows.setdefault((batch, size), []).append(rate)
                        line.append(f"{'default' if batch is None else f'batch {batch}'} over {size} {rate:.0f}")
                print("; ".join(line), flush=True)
                schemas.drop_all()
                schemas.names.clear()
        finally:
            schemas.drop_all()
    med = statistics.median
    print(f"no-op task, PostgreSQL, one worker process, workers={args.workers}, the first {args.jobs} jobs of each "
          f"backlog, medians of {args.reps}; raw cycle on one connection {med(rows['raw']):.0f} jobs/s")
    for batch in (None, args.batch_size):
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        first = med(rows[(batch, sizes[0])])
        for size in sizes:
            rate = med(rows[(batch, size)])
            print(f"{setting}, {size} pending: {rate:.0f} jobs/s ({rate / med(rows['raw']):.2f}x raw; "
                  f"{rate / first:.2f}x the {sizes[0]} backlog; runs: "
                  f"{' '.join(f'{v:.0f}' for v in rows[(batch, size)])})")


def blocked_schema(url, schemas, size):
    """A schema holding `size` pending no-op jobs of the default queue at priority 10, each waiting on one job of the
    queue "held", which no worker of the bench serves, so they stay blocked."""
    schema = schemas.new("blocked")
    q = pg_queue(url, schema)
    payload = cloudpickle.dumps(((), {}))
    held = q.engine.enqueue("bench.noop", payload, queue="held")
    for _ in range(size):
        q.engine.enqueue("bench.noop", payload, priority=10, depends_on=[held.id])
    with psycopg.connect(url, autocommit=True) as c:
        c.execute(sql.SQL("ANALYZE {}.jobs").format(sql.Identifier(schema)))
    return schema


def blocked_main(args):
    """The same worker with and without --blocked jobs pending ahead of its runnable ones: jobs/s for --jobs runnable
    jobs, beside the raw cycle on one connection measured in the same repetition."""
    rows = {}
    med = statistics.median
    with server(args.pg_url) as url:
        schemas = Schemas(url)
        try:
            started = time.perf_counter()
            with_blocked = blocked_schema(url, schemas, args.blocked)
            print(f"{args.blocked} blocked jobs enqueued in {time.perf_counter() - started:.1f} s", flush=True)
            without = schemas.new("plain")
            for rep in range(args.reps):
                load = os.getloadavg()[0]
                raw = raw_throughput(url, schemas, args.jobs, 1)[0]
                rows.setdefault("raw", []).append(raw)
                line = [f"rep {rep + 1}: load {load:.1f}; raw {raw:.0f}"]
                for batch in (None, args.batch_size):
                    for blocked, schema in ((False, without), (True, with_blocked)):
                        rate = throughput(url, schemas, args.jobs, args.workers, batch, schema=schema)[0]
                        rows.setdefault((batch, blocked), []).append(rate)
                        line.append(f"{'default' if batch is None else f'batch {batch}'} "
                                    f"{'with' if blocked else 'without'} blocked {rate:.0f}")
                print("; ".join(line), flush=True)
        finally:
            schemas.drop_all()
    raw = med(rows["raw"])
    print(f"no-op task, PostgreSQL, one worker process, workers={args.workers}, {args.jobs} runnable jobs (one "
          f"enqueue_batch) per run, with and without {args.blocked} blocked jobs ahead, medians of {args.reps}; "
          f"raw cycle on one connection {raw:.0f} jobs/s (runs: {' '.join(f'{v:.0f}' for v in rows['raw'])})")
    for batch in (None, args.batch_size):
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        base = med(rows[(batch, False)])
        for blocked in (False, True):
            rate = med(rows[(batch, blocked)])
            what = f"{args.blocked} blocked" if blocked else "no blocked jobs"
            print(f"{setting}, {what}: {rate:.0f} jobs/s ({rate / raw:.2f}x raw; {rate / base:.2f}x without them; "
                  f"runs: {' '.join(f'{v:.0f}' for v in rows[(batch, blocked)])})")


if __name__ == "__main__":
    main()
