"""A long argument is never quoted whole, on every store: the refusals that show a word they do not know, the
answers for what names nothing (a run, a node, a job, a dependency), a cursor that does not read and a held unique
key each show at most 64 bytes of it, followed by its length. The tables of the other input checks go through the
same rule (input_stores.assert_refused)."""

import json
import re

import pytest

from input_stores import KINDS, assert_refused, open_store
from pg_fixtures import pg_url  # noqa: F401 - fixtures
from tarvon._tarvon import PyTaskConfig, PyWorkflowBuilder, VeZadad

LONG = "Z" * 2**20  # within no name rule's reach: a word or an id that no store holds
KEY = "K" * 1024  # the longest name a unique key or a dependency may be
CURSOR = "C" * 1000  # a name a cursor may be, which does not read as one
RUN_ID = "01890a5d-ac96-7000-8000-000000000000"
NAME = "N" * 1024  # the longest task or queue name
HOST = "h" * 8000 + ".example"  # a URL host, within the 8 KiB a sink's URL may be


def run_worker(task_configs=(), **options):
    return lambda q: q.run_worker({}, list(task_configs), **options)


def builder_step(*steps):
    """A workflow builder given `steps` in turn, each (name, after)."""
    def call(_q):
        b = PyWorkflowBuilder()
        for name, after in steps:
            b.add_step(name, "t", after=after)
    return call


def webhook(name="hook", url="https://hooks.example/x", allow=("hooks.example",)):
    return json.dumps({"sinks": [{"kind": "http", "name": name, "url": url, "allow": list(allow)}]})

# The node setters, each with the run or the node named by a long text.
NODE_SETTERS = [
    ("fail_workflow_node", ("error",)),
    ("resolve_workflow_gate", (True,)),
    ("set_workflow_node_compensated", (1,)),
    ("set_workflow_node_compensation_failed", ("error", 1)),
    ("set_workflow_node_compensation_job", (RUN_ID, 1)),
    ("set_workflow_node_fan_out_count", (1,)),
    ("set_workflow_node_running", ()),
    ("set_workflow_node_waiting_approval", ()),
]


def node_setter(method, run_id, node, rest):
    return lambda q: getattr(q, method)(run_id, node, *rest)


ROWS = [
    # Words the method does not know.
    (lambda q: q.declare_topic("t", LONG), ValueError, "unknown subscription mode"),
    (lambda q: q.register_subscription("t", "s", "task", mode=LONG), ValueError, "unknown subscription mode"),
    (lambda q: q.list_jobs(status=LONG), ValueError, "Invalid status"),
    (lambda q: q.list_jobs_after(status=LONG), ValueError, "Invalid status"),
    (lambda q: q.list_jobs_filtered(status=LONG), ValueError, "Invalid status"),
    (lambda q: q.list_jobs_filtered_after(status=LONG), ValueError, "Invalid status"),
    (lambda q: q.list_workflow_runs(state=LONG), ValueError, "invalid workflow state"),
    (lambda q: q.list_workflow_runs_after(state=LONG), ValueError, "invalid workflow state"),
    (lambda q: q.set_worker_status("w", LONG), ValueError, "unknown worker status"),
    (lambda q: q.expand_fan_out(RUN_ID, LONG, ["c"], [b"x"], "t", "default", 0, 0, 0), ValueError, "child name"),
    # Cursors that do not read.
    (lambda q: q.list_jobs_after(after=CURSOR), ValueError, "invalid cursor"),
    (lambda q: q.list_archived_after(after=CURSOR), ValueError, "invalid cursor"),
    (lambda q: q.dead_letters_after(after=CURSOR), ValueError, "invalid cursor"),
    (lambda q: q.list_workflow_runs_after(after=CURSOR), ValueError, "invalid cursor"),
    # What names nothing.
    (lambda q: q.get_workflow_run_status(LONG), ValueError, "workflow run"),
    (lambda q: q.get_workflow_run_detail(LONG), ValueError, "workflow run"),
    (lambda q: q.get_workflow_trace_carrier(LONG), ValueError, "workflow run"),
    (lambda q: q.get_workflow_definition_dag(LONG), ValueError, "not found"),
    (lambda q: q.mark_workflow_node_result(LONG, True), ValueError, "not found"),
    (lambda q: q.replay_job(LONG), ValueError, "Job not found"),
    (lambda q: q.update_progress(LONG, 5), RuntimeError, "job not found"),
    (lambda q: q.create_deferred_job(LONG, "n", b"x", "t", "default", 0, 0, 0), RuntimeError,
     "workflow run not found"),
    (lambda q: q.enqueue("t", b"p", depends_on=[KEY]), RuntimeError, "dependency not found"),
    # A held key.
    (lambda q: q.enqueue_batch(["t"], [b"p"], unique_keys=[KEY]), RuntimeError, "is held by live job"),
    # A queue's settings: a word or a path it cannot use, a name it refuses.
    (lambda q: VeZadad(backend=LONG), ValueError, "Unknown backend"),
    (lambda q: VeZadad("/tmp/" + LONG), RuntimeError, "cannot open the SQLite store"),
    (lambda q: VeZadad("/dev/null/" + LONG + "/q.db"), RuntimeError, "cannot create the directory"),
    (lambda q: VeZadad(retention={LONG: 1}), ValueError, "unknown retention table"),
    (lambda q: VeZadad(event_sinks=webhook(url=f"https://{HOST}/x")), ValueError, "is not on the allowlist"),
    (lambda q: VeZadad(event_sinks=webhook(url=f"http://{HOST}/x", allow=[".example"])), ValueError,
     "must be reached over https"),
    (lambda q: VeZadad(event_sinks=webhook(url="Z" * 8000 + "://h/x")), ValueError, "url scheme must be"),
    # A workflow's steps.
    (builder_step((NAME, None), (NAME, None)), ValueError, "Duplicate node"),
    (builder_step(("a", [LONG])), ValueError, "Node not found"),
    (builder_step(("a", [NAME])), ValueError, "Node not found"),
    (builder_step((NAME, [NAME])), ValueError, "Cycle detected"),
    # A worker's settings.
    (run_worker(pool=LONG), ValueError, "invalid pool"),
    (run_worker([PyTaskConfig("t", on_excess=LONG)]), ValueError, "invalid on_excess"),
    (run_worker([PyTaskConfig("t", rate_limit=LONG)]), ValueError, "invalid rate_limit"),
    (run_worker([PyTaskConfig(NAME, rate_limit="0/m")]), ValueError, "invalid rate_limit"),
    (run_worker([PyTaskConfig(NAME, max_retries=-1)]), ValueError, "invalid max_retries"),
    (run_worker(queue_configs=json.dumps({NAME: {"rate_limit": "0/m"}})), ValueError, "invalid rate_limit"),
    (run_worker(queue_configs=json.dumps({"q": {"rate_limit": [LONG]}})), ValueError, "invalid rate_limit"),
    (run_worker(queue_configs=json.dumps({"q": {"max_concurrent": LONG}})), ValueError, "invalid max_concurrent"),
    (run_worker(queue_configs=json.dumps({"q": {"dispatch_order": LONG}})), ValueError, "dispatch_order"),
    (run_worker(queue_configs=json.dumps({"q": {LONG: 1}})), ValueError, "unknown setting"),
    (run_worker(queue_configs=json.dumps({NAME: [1]})), ValueError, "queue_configs entry"),
    (run_worker(queue_configs=json.dumps({"q": LONG})), ValueError, "queue_configs entry"),
] + [
    (node_setter(method, run_id, node, rest), RuntimeError, "not found in workflow run")
    for method, rest in NODE_SETTERS
    for run_id, node in ((LONG, "n"), (RUN_ID, LONG))
]


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    s = open_store(request, tmp_path, request.param)
    s.q.enqueue("t", b"p", unique_key=KEY)
    return s


@pytest.mark.parametrize("call, exc, text", ROWS)
def test_no_message_quotes_more_than_64_bytes_of_an_argument(store, call, exc, text):
    message = assert_refused(store, call, exc, text)
    # Cut, and followed by the length of what was cut.
    assert re.search(r"\.\.\. \([0-9]{4,} bytes\)", message), message
