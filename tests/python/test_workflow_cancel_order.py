"""A cancelled run's nodes are listed and cancelled in the order they were inserted on every store, so each store gives
the same answers: every step job cancelled with the run's error ("workflow run cancelled"), every node skipped, and the
node order of the run's details. Several runs with other names give a set-ordered store other orders to fall into."""

from workflow_helpers import submit_chain

# Chains of six steps, inserted in list order; no name order matches it.
CHAINS = [
    ("f", "e", "d", "c", "b", "a"),
    ("m", "q", "b", "z", "k", "c"),
    ("s6", "s1", "s4", "s2", "s5", "s3"),
    ("load", "extract", "transform", "audit", "backup", "clean"),
    ("x9", "x10", "x1", "x100", "x2", "x0"),
]


def test_cancelled_runs_answer_in_insertion_order(store):
    engine = store.engine()
    for i, names in enumerate(CHAINS):
        run_id = submit_chain(engine, wf=f"chain{i}", names=names).run_id
        engine.cancel_workflow_run(run_id)
        run, nodes = engine.get_workflow_run_detail(run_id)
        assert run.state == "cancelled"
        assert [n.node_name for n in nodes] == list(names)
        answers = []
        for node in nodes:
            job = engine.get_job(node.job_id)
            answers.append((node.status, job.status, job.error))
        # Every step job ends with the run's cancellation, whether listed or taken along by an earlier one.
        assert answers == [("skipped", "cancelled", "workflow run cancelled")] * len(names)
        status = engine.get_workflow_run_status(run_id)
        assert list(status.node_statuses()) == list(names)
