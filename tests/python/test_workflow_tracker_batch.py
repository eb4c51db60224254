"""The workflow tracker settles the reports queued behind one another in one store step, and one by one when that
step fails. An engine that records its calls stands in for the store: what is asserted is which calls the tracker
makes with which reports."""

import threading

from tarvon._workflow_tracker import REPORT_BATCH, WorkflowTracker


class RecordingEngine:
    def __init__(self, batch_fails=False):
        self.batch_fails = batch_fails
        self.batches, self.singles = [], []
        self.released = threading.Event()

    def _report_workflow_nodes(self, run_ids, node_names, succeeded, errors):
        self.batches.append(list(zip(run_ids, node_names, succeeded, errors)))
        if self.batch_fails:
            raise RuntimeError("store unreachable")

    def _report_workflow_node(self, run_id, node_name, succeeded, error):
        self.singles.append((run_id, node_name, succeeded, error))

    def release_lock(self, name, owner):
        self.released.set()


def reports(n):
    return [(f"job-{i}", i % 3 != 0, None if i % 3 else f"e{i}", f"run-{i % 2}", f"n{i}") for i in range(n)]


def expected(items):
    return [(run, node, ok, err) for _, ok, err, run, node in items]


def test_reports_queued_together_are_settled_in_one_step_at_most_a_batch_at_a_time():
    engine = RecordingEngine()
    tracker = WorkflowTracker(engine, "w1", reconcile_interval=3600)
    items = reports(REPORT_BATCH + 5)
    for item in items:
        tracker.report(*item)
    tracker.start()
    tracker.stop()
    assert [len(b) for b in engine.batches] == [REPORT_BATCH, 5]
    assert engine.batches[0] + engine.batches[1] == expected(items)
    assert engine.singles == []
    # No pass took the reconciliation lock, so the stop releases none: the lock is the worker id's, and a run refused
    # under an id another process holds must not release that process's lock.
    assert not engine.released.is_set()


def test_a_failed_step_reports_each_one_by_one_and_a_lone_report_goes_alone():
    engine = RecordingEngine(batch_fails=True)
    tracker = WorkflowTracker(engine, "w1", reconcile_interval=3600)
    items = reports(3)
    for item in items:
        tracker.report(*item)
    tracker.start()
    tracker.stop()
    assert engine.batches == [expected(items)]
    assert engine.singles == expected(items)

    alone = RecordingEngine()
    tracker = WorkflowTracker(alone, "w2", reconcile_interval=3600)
    tracker.report(*reports(1)[0])
    tracker.start()
    tracker.stop()
    assert alone.batches == [] and alone.singles == expected(reports(1))
