"""Periodic tasks as a user declares them: `@queue.periodic` schedules that a worker in its own process registers
and runs, schedules without arguments, the forms `register_periodic` takes for them, and declarations refused where
they are made (with nothing registered) when no worker could register them or no job could run them."""

import os
import signal
import subprocess
import sys
import threading

import cloudpickle
import pytest

from input_stores import KINDS, open_store
from pg_fixtures import pg_url, schema  # noqa: F401 - fixtures
from tarvon import Queue, Task
from worker_jobs import run_until_finished, wait_until

# A worker process: a task declared periodic, every second, without arguments.
APP = """
import sys
from tarvon import Queue

queue = Queue(db_path=sys.argv[1], workers=1)

@queue.periodic("* * * * * *", name="tick-every-second")
def tick():
    return "ticked"

queue.run_worker(drain_timeout_secs=5)
"""


def test_a_decorated_schedule_without_arguments_runs_under_a_worker_in_another_process(tmp_path):
    db = str(tmp_path / "q.db")
    # The worker looks for due schedules every tick (200 ms) instead of every 60.
    env = {**os.environ, "TARVON_PERIODIC_CHECK_TICKS": "1"}
    worker = subprocess.Popen([sys.executable, "-c", APP, db], cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                              env=env)
    try:
        q = Queue(db_path=db)

        def a_tick_completed():
            done = [j for j in q.list_jobs(task_name="__main__.tick") if j.status == "complete"]
            return done[0] if done else None

        assert wait_until(a_tick_completed, timeout=30), "no scheduled job completed"
        job = a_tick_completed()
        assert q.get_result(job.id).result == "ticked"
        assert job.retry_count == 0 and job.error is None
        [entry] = q.list_periodic()
        assert (entry["name"], entry["task_name"], entry["cron_expr"]) == (
            "tick-every-second", "__main__.tick", "* * * * * *")
    finally:
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    assert worker.returncode == 0, err
    assert "EOFError" not in err


@pytest.fixture
def queue(tmp_path):
    return Queue(db_path=str(tmp_path / "q.db"), workers=1)


def test_a_job_stored_without_a_payload_runs_its_task_with_no_arguments(queue):
    calls = []

    @queue.task(name="nightly")
    def nightly(*args, **kwargs):
        calls.append((args, kwargs))
        return "done"

    # What a schedule registered with args=None stores for each of its jobs: no payload at all.
    job = queue.engine.enqueue("nightly", b"")
    run_until_finished(queue, [job.id])
    assert calls == [((), {})]
    assert queue.get_result(job.id).status == "complete"


class Recorder:
    def __init__(self):
        self.calls = []

    def register_periodic(self, *args):
        self.calls.append(args)


@pytest.mark.parametrize("args, expected", [
    (None, ((), {})),
    ([], ((), {})),
    ((), ((), {})),
    (((1, 2), {"to": "ops"}), ((1, 2), {"to": "ops"})),
    ([[7], {}], ((7,), {})),
])
def test_register_periodic_takes_no_arguments_or_an_args_kwargs_pair(args, expected):
    engine = Recorder()
    Queue(engine=engine).register_periodic("n", "t", "0 0 3 * * *", args, "q", "Europe/Paris")
    [(name, task, cron, payload, queue_name, tz)] = engine.calls
    assert (name, task, cron, queue_name, tz) == ("n", "t", "0 0 3 * * *", "q", "Europe/Paris")
    assert cloudpickle.loads(payload) == expected


def test_register_periodic_passes_a_pickled_payload_through_unchanged():
    engine = Recorder()
    payload = cloudpickle.dumps(((1,), {}))
    Queue(engine=engine).register_periodic("n", "t", "0 0 3 * * *", payload)
    assert engine.calls[0][3] is payload


@pytest.mark.parametrize("args", ["ab", [1, 2], (1,), {"to": "ops"}, ((1,), {}, {})])
def test_register_periodic_refuses_anything_else_naming_the_forms(args):
    engine = Recorder()
    with pytest.raises(TypeError, match=r"args must be None \(no arguments\), an \(args, kwargs\) pair"):
        Queue(engine=engine).register_periodic("n", "t", "0 0 3 * * *", args)
    assert engine.calls == []


def test_a_worker_declares_each_decorated_schedule_when_it_starts(queue):
    @queue.periodic("0 0 3 * * *", timezone="Europe/Paris", kwargs={"full": True})
    @queue.task(name="reports.nightly", queue="reports")
    def nightly(full=False):
        return full

    @queue.periodic("0 */5 * * * *", name="five", args=(3,))
    def every_five(n):
        return n

    assert isinstance(nightly, Task) and isinstance(every_five, Task)
    assert queue.list_periodic() == []  # declared, not registered: the worker does that
    assert sorted(queue.periodic_schedules) == ["five", "reports.nightly"]

    queue.engine.request_shutdown()  # the worker starts, declares, and returns at once
    queue.run_worker(queues=["default", "reports"], drain_timeout_secs=0)
    listed = {e["name"]: e for e in queue.list_periodic()}
    assert listed["reports.nightly"]["task_name"] == "reports.nightly"
    assert listed["reports.nightly"]["queue"] == "reports"
    assert listed["reports.nightly"]["timezone"] == "Europe/Paris"
    assert (listed["five"]["task_name"], listed["five"]["cron_expr"], listed["five"]["queue"]) == (
        every_five.name, "0 */5 * * * *", "default")


def test_two_schedules_of_one_name_are_refused(queue):
    @queue.periodic("0 0 3 * * *", name="once")
    def a():
        pass

    with pytest.raises(ValueError, match="periodic schedule 'once' is already declared"):
        @queue.periodic("0 0 4 * * *", name="once")
        def b():
            pass
    # The refused declaration registered no task either.
    assert list(queue.tasks) == [a.name]


def no_arguments():
    pass


def one_argument(n):
    pass


def keywords_only(*, lock=None):
    pass


# A declaration that no worker could register or no job could run: the options of @queue.periodic, the function it
# decorates, the exception and the text that names the argument.
def cron_of_length(n):
    """A valid expression ("0,0,...,0 0 3 * * *", its seconds field repeating 0, the hour written "03" for an even
    `n`) of `n` bytes (at least 12)."""
    return "0" + ",0" * ((n - 11) // 2) + (" 0 3 * * *" if n % 2 else " 0 03 * * *")


# A cron expression of 566 KB: read whole at every fire, it is refused where it is declared.
LONG_CRON = cron_of_length(566_011)

REFUSED = [
    ({"name": "a\x00b"}, no_arguments, ValueError, "name must not contain a NUL character"),
    ({"name": "n" * 1025}, no_arguments, ValueError, "name is too long"),
    ({"name": 5}, no_arguments, TypeError, "name must be a str, got int"),
    ({"queue": "q\x00"}, no_arguments, ValueError, "queue must not contain a NUL character"),
    ({"queue": "q" * 1025}, no_arguments, ValueError, "queue is too long"),
    ({"args": 5}, one_argument, TypeError, "args must be a tuple or list, got int"),
    ({"args": "ab"}, one_argument, TypeError, "args must be a tuple or list, got str"),
    ({"kwargs": [("n", 1)]}, one_argument, TypeError, "kwargs must be a dict or None, got list"),
    ({"args": (1, 2)}, one_argument, TypeError, "takes (n): too many positional arguments"),
    ({}, one_argument, TypeError, "takes (n): missing a required argument: 'n'"),
    ({"kwargs": {"m": 1}}, one_argument, TypeError, "takes (n): missing a required argument: 'n'"),
    ({"args": (threading.Lock(),)}, one_argument, TypeError, "args cannot be pickled: TypeError: cannot pickle"),
    ({"kwargs": {"lock": threading.Lock()}}, keywords_only, TypeError, "kwargs cannot be pickled: TypeError"),
    ({"cron_expr": "0 3 * * *"}, no_arguments, ValueError, "invalid cron expression '0 3 * * *'"),
    ({"cron_expr": "0 0 3 * * *\x00"}, no_arguments, ValueError, "cron_expr must not contain a NUL character"),
    ({"cron_expr": LONG_CRON}, no_arguments, ValueError,
     "cron_expr is too long: '" + "0," * 32 + "'... (566011 bytes), at most 1024 bytes"),
    ({"timezone": "Europe/Pariss"}, no_arguments, ValueError, "invalid timezone 'Europe/Pariss'"),
    ({"timezone": "UTC\x00"}, no_arguments, ValueError, "timezone must not contain a NUL character"),
]


def declare(queue, options, fn):
    options = dict(options)
    cron_expr = options.pop("cron_expr", "0 0 3 * * *")
    return queue.periodic(cron_expr, **options)(fn)


@pytest.mark.parametrize("options, fn, exc, text", REFUSED, ids=[f"{i}-{c[3][:32]}" for i, c in enumerate(REFUSED)])
def test_a_declaration_no_worker_could_register_is_refused_with_nothing_registered(queue, options, fn, exc, text):
    with pytest.raises(exc) as refused:
        declare(queue, options, fn)
    assert type(refused.value) is exc and text in str(refused.value), str(refused.value)
    assert dict(queue.tasks) == {} and dict(queue.periodic_schedules) == {}


@pytest.mark.parametrize("kind", KINDS)
def test_after_refused_declarations_a_worker_starts_and_registers_only_the_good_one(request, tmp_path, kind):
    store = open_store(request, tmp_path, kind)
    queue = Queue(engine=store.q)
    before = store.counts()
    for options, fn, exc, _ in REFUSED:
        with pytest.raises(exc):
            declare(queue, options, fn)
    assert store.counts() == before

    @queue.periodic("0 0 3 * * *", name="good", args=(7,))
    def good(n):
        return n

    assert list(queue.tasks) == [good.name] and list(queue.periodic_schedules) == ["good"]
    queue.engine.request_shutdown()  # the worker starts, registers the schedules, and returns at once
    queue.run_worker(drain_timeout_secs=0)
    assert [(e["name"], e["task_name"]) for e in queue.list_periodic()] == [("good", good.name)]


@pytest.mark.parametrize(
    "cron_expr, timezone, fault",
    [
        ("0 3 * * *", None, "config error: invalid cron expression '0 3 * * *'"),
        ("*/5 * * * *", "UTC", "config error: invalid cron expression '*/5 * * * *'"),
        ("0 0 3 * * *", "Europe/Pariss", "config error: invalid timezone 'Europe/Pariss'"),
        ("0 0 25 * * *", None, "value 25 out of range 0-23 in the hours field"),
    ],
)
def test_a_schedule_register_periodic_would_refuse_is_refused_where_it_is_declared(queue, cron_expr, timezone, fault):
    with pytest.raises(ValueError) as refused:
        queue.register_periodic("n", "t", cron_expr, timezone=timezone)
    assert fault in str(refused.value)
    with pytest.raises(ValueError) as declared:
        @queue.periodic(cron_expr, timezone=timezone)
        def nightly():
            pass
    # The same message, before anything is declared or registered.
    assert str(declared.value) == str(refused.value)
    assert dict(queue.periodic_schedules) == {} and dict(queue.tasks) == {}
    assert queue.list_periodic() == []


def test_a_cron_expression_is_taken_up_to_1024_bytes(queue):
    queue.register_periodic("longest", "t", cron_of_length(1024))
    with pytest.raises(ValueError) as refused:
        queue.register_periodic("too-long", "t", cron_of_length(1025))
    assert str(refused.value).startswith("cron_expr is too long: '0,0,"), str(refused.value)
    assert str(refused.value).endswith("... (1025 bytes), at most 1024 bytes"), str(refused.value)
    assert [e["name"] for e in queue.list_periodic()] == ["longest"]


def test_a_time_zone_that_is_not_a_text_is_refused_naming_it(queue):
    with pytest.raises(TypeError, match="timezone must be a str or None, got int"):
        queue.periodic("0 0 3 * * *", timezone=1)


