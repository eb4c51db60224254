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


def test_every_administration_method_matches_the_engine():
    assert {"get_job", "list_jobs_filtered_after", "stats_all_queues", "dead_letters_after",
            "list_circuit_breakers"} <= set(ADMIN)
    for name in ADMIN:
        native = getattr(VeZadad, name)
        mine = getattr(Queue, name)
        assert inspect.getdoc(mine) == inspect.getdoc(native), name
        assert params(mine) == params(native), name
    page = pydoc.render_doc(Queue, renderer=pydoc.plaintext)
    assert "list_jobs_after(self, status:" in page and "Force a stuck Running job back to Pending" in page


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
