"""Graphs and submissions the workflow tests share."""

import cloudpickle

from tarvon._tarvon import PyWorkflowBuilder


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs))


def chain(*names, **settings):
    """The documents of a chain names[0] -> names[1] -> ...; `settings` maps a step to its add_step options."""
    b = PyWorkflowBuilder()
    prev = None
    for name in names:
        b.add_step(name, "t." + name, after=[prev] if prev else None, **settings.get(name, {}))
        prev = name
    return b.serialize()


def submit_chain(engine, wf="etl", version=1, names=("a", "b"), settings=None, payloads=None, **options):
    dag, meta = chain(*names, **(settings or {}))
    if payloads is None:
        payloads = {n: payload(n) for n in names}
    return engine.submit_workflow(wf, version, dag, meta, payloads, **options)


def nodes_of(engine, run_id):
    """Node name -> PyWorkflowRunNode."""
    _, nodes = engine.get_workflow_run_detail(run_id)
    return {n.node_name: n for n in nodes}


# A worker (a durability_helpers.start_worker body) that holds the steps: each step blocks until the process dies. Its
# reconciliation pass never comes (the lock stays with the worker that repairs), and its liveness window (2 s) is the
# repairer's.
HOLDER = """
    cfg = json.loads(ARG)
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(2000)
    q = Queue(**cfg["store"], workers=4)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.hold")
    def hold(_n):
        threading.Event().wait()

    ready()
    q.run_worker(drain_timeout_secs=1)
"""
