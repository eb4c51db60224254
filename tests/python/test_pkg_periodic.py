"""Periodic tasks as a user declares them: `@queue.periodic` schedules that a worker in its own process registers
and runs, schedules without arguments, and the forms `register_periodic` takes for them."""

import os
import signal
import subprocess
import sys

import cloudpickle
import pytest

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


def test_a_time_zone_that_is_not_a_text_is_refused_naming_it(queue):
    with pytest.raises(TypeError, match="timezone must be a str or None, got int"):
        queue.periodic("0 0 3 * * *", timezone=1)


