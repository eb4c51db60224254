"""A worker whose queue has a JetStream sink and a Kafka sink runs real jobs, and every job's events reach both
brokers in the order they happened.

NATS is the server scripts/test-services.sh starts (TARVON_TEST_NATS_URL) with a stream of the test's own; Kafka is
librdkafka's mock cluster (the real client and protocol over loopback), started and read through the test module.
"""

import ctypes
import json
import os
import uuid

import pytest

import native_testing
from tarvon import Queue, context
from worker_jobs import run_until_finished

_lib = native_testing.load()
_lib.tarvon_testing_kafka_mock_start.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
_lib.tarvon_testing_kafka_mock_start.restype = ctypes.c_void_p
_lib.tarvon_testing_kafka_mock_bootstraps.argtypes = [ctypes.c_void_p]
_lib.tarvon_testing_kafka_mock_bootstraps.restype = ctypes.py_object
_lib.tarvon_testing_kafka_mock_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
_lib.tarvon_testing_kafka_mock_read.restype = ctypes.py_object
_lib.tarvon_testing_kafka_mock_stop.argtypes = [ctypes.c_void_p]
_lib.tarvon_testing_kafka_mock_stop.restype = None
_lib.tarvon_testing_nats_add_stream.argtypes = [ctypes.c_char_p] * 3
_lib.tarvon_testing_nats_add_stream.restype = ctypes.py_object
_lib.tarvon_testing_nats_read_stream.argtypes = [ctypes.c_char_p] * 2
_lib.tarvon_testing_nats_read_stream.restype = ctypes.py_object


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


@pytest.fixture
def nats_url():
    url = os.environ.get("TARVON_TEST_NATS_URL")
    if not url:
        if os.environ.get("TARVON_TEST_STRICT") == "1":
            pytest.fail("TARVON_TEST_NATS_URL is not set")
        pytest.skip("TARVON_TEST_NATS_URL is not set; start servers with scripts/test-services.sh")
    return url


@pytest.fixture
def kafka_mock():
    handle = _lib.tarvon_testing_kafka_mock_start(1, b"events", 3)
    yield handle
    _lib.tarvon_testing_kafka_mock_stop(handle)


def types_per_job(documents):
    seen = {}
    for doc in documents:
        seen.setdefault(doc["subject"], []).append(doc["type"].removeprefix("org.morquell.tarvon."))
    return seen


def test_a_worker_delivers_every_jobs_events_in_order_to_jetstream_and_kafka(tmp_path, monkeypatch, nats_url,
                                                                             kafka_mock):
    tag = uuid.uuid4().hex[:12]
    prefix = f"brokers{tag}"
    stream = f"S{tag}"
    assert _lib.tarvon_testing_nats_add_stream(nats_url.encode(), stream.encode(), f"{prefix}.>".encode()) is None
    monkeypatch.setenv(f"TARVON_TEST_NATS_{tag}", nats_url)
    sinks = {"source": "/brokers", "sinks": [
        {"kind": "nats", "name": "js", "url_env": f"TARVON_TEST_NATS_{tag}", "subject": prefix + ".{queue}.{type}",
         "delivery": {"max_batch": 10}},
        {"kind": "kafka", "name": "k", "brokers": [_lib.tarvon_testing_kafka_mock_bootstraps(kafka_mock)],
         "topic": "events", "delivery": {"max_batch": 10}},
    ]}
    q = Queue(db_path=str(tmp_path / "q.db"), workers=1, event_sinks=json.dumps(sinks))

    @q.task(name="double", max_retries=1)
    def double(x):
        if x == 3 and not os.path.exists(tmp_path / "failed-once"):
            (tmp_path / "failed-once").touch()
            raise RuntimeError("first try fails")
        return 2 * x

    jobs = [double.delay(i) for i in range(6)]
    run_until_finished(q, [j.id for j in jobs])

    stats = {s["name"]: s for s in q.engine.event_sink_stats()}
    delivered = stats["js"]["delivered"]
    assert delivered > 0 and stats["k"]["delivered"] == delivered
    assert all(stats[n][k] == 0 for n in stats for k in stats[n] if k.startswith("dropped"))

    messages = json.loads(_lib.tarvon_testing_nats_read_stream(nats_url.encode(), stream.encode()))
    assert len(messages) == delivered
    assert all(m["content_type"] == "application/cloudevents+json" for m in messages)
    nats_docs = [json.loads(m["data"]) for m in messages]
    assert [m["msg_id"] for m in messages] == [d["id"] for d in nats_docs]
    assert all(m["subject"] == f"{prefix}.default.{d['type'].removeprefix('org.morquell.tarvon.')}"
               for m, d in zip(messages, nats_docs))

    records = json.loads(_lib.tarvon_testing_kafka_mock_read(kafka_mock, b"events", 3, delivered))
    assert len(records) == delivered
    assert all(r["key"] == json.loads(r["value"])["subject"] for r in records)
    kafka_docs = [json.loads(r["value"]) for r in records]

    nats_types, kafka_types = types_per_job(nats_docs), types_per_job(kafka_docs)
    assert set(nats_types) == {j.id for j in jobs}
    assert kafka_types == nats_types
    for job in jobs:
        kinds = nats_types[job.id]
        assert kinds[-1] == "job.completed", kinds
        assert kinds.index("job.started") < kinds.index("job.completed")
    retried = nats_types[jobs[3].id]
    assert "job.retrying" in retried or "job.failed" in retried[:-1], retried

