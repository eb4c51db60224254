"""`tarvon.Queue` offers the engine's administration methods under the same names, parameters and docstrings, and
hands every call through unchanged."""

import inspect
import pydoc


from tarvon import Queue
from tarvon._admin import QueueAdmin
from tarvon._tarvon import VeZadad
from test_worker_run import no_queue_ref  # noqa: F401 - fixtures

ADMIN = sorted(n for n, v in vars(QueueAdmin).items() if inspect.isfunction(v) and not n.startswith("_"))


def params(fn):
    return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]


# Every administration method of the engine, by group: archive, one job, listings, queues, dead letters, records,
# task logs, workers.
EXPECTED = sorted([
    "list_archived", "list_archived_after", "archive_old_jobs", "purge_completed",
    "get_job", "cancel_job", "request_cancel", "is_cancel_requested", "get_dependencies", "get_dependents",
    "update_progress", "requeue_job",
    "list_jobs", "list_jobs_after", "list_jobs_filtered", "list_jobs_filtered_after",
    "stats", "stats_by_queue", "count_pending_by_queue", "stats_all_queues", "pause_queue", "resume_queue",
    "list_paused_queues", "purge_queue", "revoke_task",
    "dead_letters", "dead_letters_after", "dead_letters_by_task", "purge_dead", "purge_dead_by_task", "retry_dead",
    "delete_dead",
    "get_job_errors", "replay_job", "get_replay_history", "get_metrics",
    "write_task_log", "get_task_logs", "query_task_logs",
    "list_workers", "request_worker_drain", "list_circuit_breakers", "event_sink_stats",
])


def test_every_administration_method_matches_the_engine():
    assert ADMIN == EXPECTED
    for name in ADMIN:
        native = getattr(VeZadad, name)
        mine = getattr(Queue, name)
        assert inspect.getdoc(mine) == inspect.getdoc(native), name
        assert params(mine) == params(native), name
    page = pydoc.render_doc(Queue, renderer=pydoc.plaintext)
    assert "list_jobs_after(self, /, status:" in page and "Force a stuck Running job back to Pending" in page
    assert "retry_dead(self, /, dead_id" in page and "Re-enqueue a dead letter job." in page


class Recorder:
    """An engine that answers every call with its name and arguments."""

    def __getattr__(self, name):
        return lambda *args: (name, args)


def test_calls_pass_through_with_their_arguments_in_order():
    q = Queue(engine=Recorder())
    assert q.list_jobs_filtered("dead", created_before=5, namespace="n") == (
        "list_jobs_filtered", ("dead", None, None, None, None, None, 5, 50, 0, "n"))
    assert q.dead_letters_by_task("t", offset=3) == ("dead_letters_by_task", ("t", 10, 3))
    assert q.update_progress("j", 7) == ("update_progress", ("j", 7))
