"""What a type checker and `inspect` see of the package: py.typed and the engine's stub (held to the engine),
`tarvon.Queue` methods with the engine's own parameters, the text signatures of every engine method, mypy --strict
on the typed example, and the messages and argument checks of the queue's own calls."""

import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import tarvon
from tarvon import Queue
from tarvon import _tarvon as native
from tarvon._tarvon import VeZadad

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "orders"
PACKAGE = pathlib.Path(tarvon.__file__).parent

# Every VeZadad method's text signature, as the engine's documentation gives it.
TEXT_SIGNATURES = [
    'enqueue($self, task_name, payload, queue="default", priority=None, delay_seconds=None, max_retries=None, '
        'timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, '
        'debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, '
        'debounce_max_pending=None)',
    'enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, '
        'timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, '
        'expires_list=None, result_ttl_list=None)',
    'get_job($self, job_id)',
    'cancel_job($self, job_id)',
    'request_cancel($self, job_id)',
    'is_cancel_requested($self, job_id)',
    'get_dependencies($self, job_id)',
    'get_dependents($self, job_id)',
    'update_progress($self, job_id, progress)',
    'requeue_job($self, job_id)',
    'list_archived($self, limit=50, offset=0)',
    'list_archived_after($self, limit=50, after=None)',
    'archive_old_jobs($self, older_than_seconds)',
    'purge_completed($self, older_than_seconds)',
    'list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)',
    'list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)',
    'list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, '
        'created_after=None, created_before=None, limit=50, offset=0, namespace=None)',
    'list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, '
        'error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)',
    'stats($self)',
    'stats_by_queue($self, queue_name)',
    'count_pending_by_queue($self, queue_name)',
    'stats_all_queues($self)',
    'pause_queue($self, queue_name)',
    'resume_queue($self, queue_name)',
    'list_paused_queues($self)',
    'purge_queue($self, queue_name)',
    'revoke_task($self, task_name)',
    'dead_letters($self, limit=10, offset=0)',
    'dead_letters_after($self, limit=10, after=None)',
    'dead_letters_by_task($self, task_name, limit=10, offset=0)',
    'purge_dead_by_task($self, task_name)',
    'purge_dead($self, older_than_seconds)',
    'retry_dead($self, dead_id)',
    'delete_dead($self, dead_id)',
    'acquire_lock($self, lock_name, owner_id, ttl_ms=30000)',
    'release_lock($self, lock_name, owner_id)',
    'extend_lock($self, lock_name, owner_id, ttl_ms=30000)',
    'get_lock_info($self, lock_name)',
    'get_setting($self, key)',
    'set_setting($self, key, value)',
    'set_setting_if($self, key, expected, value)',
    'delete_setting($self, key)',
    'list_settings($self)',
    'min_contract($self)',
    'set_min_contract($self, level)',
    'migrate($self)',
    'is_migrated($self)',
    'register_periodic($self, name, task_name, cron_expr, args=None, queue="default", timezone=None)',
    '_check_periodic_schedule($self, name, task_name, cron_expr, args=None, queue="default", timezone=None)',
    'list_periodic($self)',
    'delete_periodic($self, name)',
    'pause_periodic($self, name)',
    'resume_periodic($self, name)',
    'effective_retention($self)',
    'dry_run_retention($self, retention=None)',
    'start_dashboard_audit($self, retention_days)',
    'record_dashboard_action($self, method, path, status, username=None)',
    'close_dashboard_audit($self)',
    'get_job_errors($self, job_id)',
    'replay_job($self, job_id)',
    'get_replay_history($self, job_id)',
    'get_metrics($self, task_name=None, since_seconds=3600)',
    'write_task_log($self, job_id, task_name, level, message, extra=None)',
    'get_task_logs($self, job_id)',
    'query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)',
    'list_workers($self)',
    'request_worker_drain($self, worker_id)',
    'list_circuit_breakers($self)',
    'event_sink_stats($self)',
    'publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, '
        'delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)',
    'declare_topic($self, name, mode, retention_ms=None)',
    'list_declared_topics($self)',
    'register_subscription($self, topic, subscription_name, task_name, queue="default", durable=True, '
        'owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode="fanout")',
    'list_subscriptions($self, topic=None)',
    'unsubscribe($self, topic, subscription_name)',
    'set_subscription_active($self, topic, subscription_name, active)',
    'reap_ephemeral_subscriptions($self, worker_id=None)',
    'read_topic_messages($self, topic, subscription_name, limit)',
    'ack_topic_cursor($self, topic, subscription_name, cursor)',
    'lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)',
    'ack_message($self, topic, subscription_name, message_id)',
    'nack_message($self, topic, subscription_name, message_id)',
    'topic_backlog_stats($self)',
    'topic_log_stats($self)',
    'run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, '
        'worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, '
        'app_path=None, mesh_config=None)',
    'begin_run($self)',
    'end_run($self)',
    'request_shutdown($self)',
    'worker_heartbeat($self, worker_id, resource_health=None)',
    '_reap_dead_workers($self, worker_id)',
    '_note_store_failure($self, worker_id, error, waited=0.0)',
    '_note_store_answer($self, worker_id)',
    'set_worker_status($self, worker_id, status)',
    'supports_steps($self)',
    'inherited_worker_steps($self)',
    'submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default="default", '
        'params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, '
        'cache_hit_nodes=None, traceparent=None, tracestate=None)',
    'list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)',
    'list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)',
    'get_workflow_run_status($self, run_id)',
    'get_workflow_run_detail($self, run_id)',
    'get_child_workflow_runs($self, parent_run_id)',
    'get_workflow_definition_dag($self, run_id)',
    'get_workflow_trace_carrier($self, run_id)',
    'get_base_run_node_data($self, base_run_id)',
    'mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)',
    '_report_workflow_node($self, run_id, node_name, succeeded, error=None)',
    '_report_workflow_nodes($self, run_ids, node_names, succeeded, errors)',
    '_reconcile_workflow_node($self, run_id, node_name, job_id, run_open)',
    '_stranded_workflow_nodes($self, after=None, limit=500)',
    '_run_thread($self, own)',
    'set_workflow_node_running($self, run_id, node_name)',
    'set_workflow_node_fan_out_count($self, run_id, node_name, count)',
    'fail_workflow_node($self, run_id, node_name, error)',
    'skip_workflow_node($self, run_id, node_name)',
    'set_workflow_node_waiting_approval($self, run_id, node_name)',
    'resolve_workflow_gate($self, run_id, node_name, approved, error=None)',
    'expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, timeout_ms, priority)',
    'create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, priority)',
    'check_fan_out_completion($self, run_id, parent_node_name)',
    'finalize_run_if_terminal($self, run_id)',
    'cancel_workflow_run($self, run_id)',
    'set_workflow_run_completed_with_failures($self, run_id)',
    'set_workflow_run_compensating($self, run_id)',
    'set_workflow_run_compensated($self, run_id, completed_at)',
    'set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)',
    'set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)',
    'set_workflow_node_compensated($self, run_id, node_name, completed_at)',
    'set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)',
]

# Methods tarvon.Queue defines with a meaning of its own: a task and its arguments instead of a payload; a worker
# for the queue's own tasks.
QUEUE_OWN = {"enqueue", "run_worker"}


def plain(sig):
    """A signature without annotations: the engine's text signatures carry none."""
    params = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    return sig.replace(parameters=params, return_annotation=inspect.Signature.empty)


def test_every_engine_method_has_its_documented_text_signature():
    documented = {s.split("(")[0]: s for s in TEXT_SIGNATURES}
    assert len(documented) == len(TEXT_SIGNATURES)
    methods = {k: v for k, v in vars(VeZadad).items() if not k.startswith("__")}
    assert sorted(methods) == sorted(documented)
    for name, method in methods.items():
        assert name + method.__text_signature__ == documented[name]
        # The interpreter reads the signature from there: "$self" is the bound object, shown "self, /".
        assert str(inspect.signature(method)).startswith("(self, /")


def test_every_forwarded_queue_method_has_the_engines_signature():
    forwarded = [n for n in dir(Queue) if not n.startswith("_") and callable(getattr(VeZadad, n, None))]
    assert len(forwarded) >= 75 and "register_periodic" in forwarded and "acquire_lock" in forwarded
    for name in forwarded:
        if name in QUEUE_OWN:
            continue
        assert plain(inspect.signature(getattr(Queue, name))) == inspect.signature(getattr(VeZadad, name)), name
        assert getattr(Queue, name).__doc__, name


def test_the_queue_takes_the_engines_store_options_with_their_defaults():
    mine = inspect.signature(Queue).parameters
    engine = inspect.signature(VeZadad).parameters
    assert list(mine)[:2] == ["engine", "middleware"]
    assert [(p.name, p.default) for p in list(mine.values())[2:]] == [(p.name, p.default) for p in engine.values()]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in mine.values())


def test_the_package_says_it_is_typed_and_types_the_engine():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "_tarvon.pyi").is_file()


def stub_classes():
    tree = ast.parse((PACKAGE / "_tarvon.pyi").read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    return classes, functions


def stub_params(fn):
    """(name, default) of each parameter of a stub function, `self` left out; defaults as Python values."""
    args = fn.args
    every = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(every) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(every, defaults) if a.arg != "self"]


def runtime_params(obj):
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values() if p.name != "self"]


def test_the_stub_holds_every_name_of_the_engine_with_its_parameters():
    classes, functions = stub_classes()
    for name in native.__all__:
        obj = getattr(native, name)
        if not isinstance(obj, type):
            if callable(obj):
                assert runtime_params(obj) == stub_params(functions[name]), name
            continue
        stub = classes[name]
        members = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
        attributes = {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)}
        runtime = {k: v for k, v in vars(obj).items() if not k.startswith("__")}
        assert sorted(runtime) == sorted((set(members) | attributes) - {"__init__"}), name
        for member, value in runtime.items():
            if inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value):
                continue  # an attribute: a property or an annotated name in the stub
            assert runtime_params(value) == stub_params(members[member]), f"{name}.{member}"
        if obj.__text_signature__ is not None:
            assert runtime_params(obj) == stub_params(members["__init__"]), name


@pytest.mark.long_running
def test_mypy_strict_passes_on_the_typed_example(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "app.py", "worker.py",
         "shop.py"], cwd=EXAMPLE, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.long_running
def test_mypy_holds_a_call_to_its_task_and_the_queue_methods(tmp_path):
    (tmp_path / "bad.py").write_text(
        "from app import charge, queue\n"
        "charge.delay('o-1')\n"
        "queue.acquire_lock('lock', 7)\n"
        "job = queue.get_job('j')\n"
        "print(job.status)\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "bad.py"], cwd=tmp_path,
        capture_output=True, text=True, timeout=300, env={"MYPYPATH": str(EXAMPLE), "PATH": "/usr/bin:/bin"})
    out = done.stdout
    assert 'bad.py:2: error: Missing positional argument "amount_cents" in call to "delay"' in out
    assert 'bad.py:3: error: Argument 2 to "acquire_lock"' in out
    assert 'bad.py:5: error: Item "None" of "PyJob | None" has no attribute "status"' in out


def test_the_steps_module_is_an_attribute_of_the_package():
    done = subprocess.run([sys.executable, "-c", "import tarvon; print(tarvon.steps.run.__name__)"],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "run", done.stderr


def test_every_job_field_is_documented():
    fields = [k for k, v in vars(native.PyJob).items() if inspect.isgetsetdescriptor(v)]
    assert len(fields) == 21
    assert [f for f in fields if not (getattr(native.PyJob, f).__doc__ or "").strip()] == []


def test_request_cancel_says_what_a_task_does_to_honour_it():
    for doc in (VeZadad.request_cancel.__doc__, Queue.request_cancel.__doc__):
        assert "is_cancel_requested(current_job().job_id)" in doc
        assert "TaskCancelledError" in doc


@pytest.fixture
def queue(tmp_path):
    return Queue(db_path=str(tmp_path / "q.db"), workers=1)


@pytest.mark.parametrize("call, message", [
    (lambda q: q.enqueue("t", (), countdown=3), "Queue.enqueue() got an unexpected keyword argument 'countdown'"),
    (lambda q: q.get_job(), "Queue.get_job() missing 1 required positional argument: 'job_id'"),
    (lambda q: q.acquire_lock("l", "o", 1, 2), "Queue.acquire_lock() takes from 3 to 4 positional arguments"),
    (lambda q: q.register_periodic("n", "t", "* * * * * *", zone="UTC"),
     "Queue.register_periodic() got an unexpected keyword argument 'zone'"),
    (lambda q: q.run_worker(bogus=1), "Queue.run_worker() got an unexpected keyword argument 'bogus'"),
])
def test_the_queues_messages_name_the_queue(queue, call, message):
    with pytest.raises(TypeError) as info:
        call(queue)
    assert str(info.value).startswith(message)
    assert "VeZadad" not in str(info.value)


def test_a_task_call_that_cannot_bind_fails_at_enqueue_and_enqueues_nothing(queue):
    @queue.task(name="send_mail")
    def send_mail(order, to, *, cc=None):
        return order, to

    for bad in (lambda: send_mail.delay("o1"), lambda: send_mail.apply_async(("o1", "a@b", "extra")),
                lambda: queue.enqueue(send_mail, ("o1", "a@b"), {"bcc": "x"})):
        with pytest.raises(TypeError, match=r"^task 'send_mail' takes \(order, to, \*, cc=None\): "):
            bad()
    assert queue.list_jobs() == []
    assert send_mail.delay("o1", to="a@b", cc="c@d").status == "pending"
    # By name the function is not at hand: the job is enqueued as it is.
    assert queue.enqueue("send_mail", ("o1",)).task_name == "send_mail"
    assert len(queue.list_jobs()) == 2
