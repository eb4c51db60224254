"""PyJob: the read-only view of a stored job."""

import ctypes
import json

import pytest

import native_testing
import tarvon._tarvon as native

_lib = native_testing.load()
_lib.tarvon_testing_make_job.argtypes = [ctypes.py_object]
_lib.tarvon_testing_make_job.restype = ctypes.py_object

STATUS_WORDS = ["Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"]


def job_document(**fields):
    """A stored job document (all 26 members in their order); `fields` override."""
    doc = {
        "id": "0190a6e0-0000-7000-8000-000000000001",
        "queue": "default",
        "task_name": "send_email",
        "payload": [128, 5, 0],
        "status": "Pending",
        "priority": 0,
        "created_at": 1700000000000,
        "scheduled_at": 1700000000500,
        "started_at": None,
        "completed_at": None,
        "retry_count": 0,
        "max_retries": 3,
        "result": None,
        "error": None,
        "timeout_ms": 300000,
        "unique_key": None,
        "progress": None,
        "metadata": None,
        "notes": None,
        "cancel_requested": False,
        "expires_at": None,
        "result_ttl_ms": None,
        "namespace": None,
        "has_deps": False,
        "debounce_key": None,
        "enqueued_by": None,
    }
    doc.update(fields)
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def make_job(**fields):
    return _lib.tarvon_testing_make_job(job_document(**fields))


ATTRIBUTES = [
    "id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at", "scheduled_at",
    "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
    "namespace", "enqueued_by", "status", "payload_bytes", "result_bytes",
]


def test_class_shape():
    assert native.PyJob.__doc__ == "Python-visible handle to a queued job."
    assert native.PyJob.__module__ == "builtins"
    own = [n for n, v in vars(native.PyJob).items() if type(v).__name__ == "getset_descriptor"]
    assert own == ATTRIBUTES


def test_a_full_job_reads_back_field_by_field():
    job = make_job(
        queue="mail", task_name="t.x", priority=-7, retry_count=2, max_retries=2**31 - 1,
        created_at=-5, scheduled_at=2**63 - 1, started_at=11, completed_at=12, error="boom",
        timeout_ms=-1000, unique_key="u", progress=55, metadata="{\"a\":1}", notes="{\"n\":2}",
        namespace="tenant", enqueued_by="tok_1", status="Failed", payload=[1, 2, 3], result=[0, 255],
        cancel_requested=True, expires_at=99, result_ttl_ms=77, has_deps=True, debounce_key="d",
    )
    assert [getattr(job, a) for a in ATTRIBUTES] == [
        "0190a6e0-0000-7000-8000-000000000001", "mail", "t.x", -7, 2, 2**31 - 1, -5, 2**63 - 1,
        11, 12, "boom", -1000, "u", 55, "{\"a\":1}", "{\"n\":2}",
        "tenant", "tok_1", "failed", b"\x01\x02\x03", b"\x00\xff",
    ]


@pytest.mark.parametrize("left_out", ["cancel_requested", "expires_at", "result_ttl_ms", "has_deps", "debounce_key"])
def test_five_fields_are_not_shown(left_out):
    assert not hasattr(make_job(), left_out)


@pytest.mark.parametrize(
    "number, word", list(enumerate(["pending", "running", "complete", "failed", "dead", "cancelled"]))
)
def test_status_words(number, word):
    job = make_job(status=STATUS_WORDS[number], priority=4)
    assert job.status == word
    assert repr(job) == f"PyJob(id=0190a6e0-0000-7000-8000-000000000001, task=send_email, status={word}, priority=4)"


def test_repr_quotes_nothing_and_shows_negative_priority():
    job = make_job(id="a'b", task_name="x y", priority=-3, status="Complete")
    assert repr(job) == "PyJob(id=a'b, task=x y, status=complete, priority=-3)"


def test_a_job_that_never_ran():
    job = make_job()
    assert (job.started_at, job.completed_at, job.error, job.result_bytes) == (None, None, None, None)
    assert (job.unique_key, job.progress, job.metadata, job.notes, job.namespace, job.enqueued_by) == (None,) * 6


def test_empty_result_is_empty_bytes_not_none():
    assert make_job(result=[]).result_bytes == b""


@pytest.mark.parametrize("attr", ATTRIBUTES)
def test_attributes_are_read_only(attr):
    job = make_job()
    before = getattr(job, attr)
    with pytest.raises(AttributeError):
        setattr(job, attr, before)
    with pytest.raises(AttributeError):
        delattr(job, attr)
    assert getattr(job, attr) == before


def test_no_new_attributes():
    with pytest.raises(AttributeError):
        make_job().extra = 1


def test_payload_reads_give_equal_new_objects():
    job = make_job(payload=list(range(256)))
    a, b = job.payload_bytes, job.payload_bytes
    assert a == b == bytes(range(256))
    assert type(a) is bytes


def test_text_is_unicode():
    assert make_job(error="é ≤ 15").error == "é ≤ 15"


@pytest.mark.parametrize(
    "attr, doc",
    [
        ("notes", "Pre-encoded canonical JSON for structured notes (≤ 15 fields).\n"
                  "Python wraps this with `json.loads` via `JobResult.notes`."),
        ("enqueued_by", "Public id of the token that submitted the job through a server door;\n"
                        "`None` for an in-process enqueue."),
        ("payload_bytes", "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                          "job. Use the queue's per-task serializer to decode."),
        ("id", "The job id: a time-ordered UUID (version 7), 36 lower-case characters."),
    ],
)
def test_attribute_docstrings(attr, doc):
    assert vars(native.PyJob)[attr].__doc__ == doc


def test_cannot_be_created_from_python():
    with pytest.raises(TypeError):
        native.PyJob()
    with pytest.raises(TypeError):
        native.PyJob.__new__(native.PyJob)


def test_many_views_are_independent_objects():
    jobs = [make_job(priority=i) for i in range(50)]
    assert [j.priority for j in jobs] == list(range(50))


_lib.tarvon_testing_job_page.argtypes = [ctypes.py_object, ctypes.py_object]
_lib.tarvon_testing_job_page.restype = ctypes.py_object


@pytest.mark.parametrize("cursor", ["0190a6e0-0000-7000-8000-000000000009", None])
def test_page_tuple_keeps_order_and_cursor(cursor):
    docs = [job_document(id=f"id-{i}", priority=i) for i in range(3)]
    page = _lib.tarvon_testing_job_page(docs, cursor)
    assert type(page) is tuple and len(page) == 2
    jobs, got_cursor = page
    assert type(jobs) is list
    assert [(j.id, j.priority) for j in jobs] == [("id-0", 0), ("id-1", 1), ("id-2", 2)]
    assert got_cursor == cursor


def test_empty_page():
    assert _lib.tarvon_testing_job_page([], None) == ([], None)
