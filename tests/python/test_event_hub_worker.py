"""A worker whose queue has `event_sinks` starts its events hub before anything else of the run.

A sink that cannot be built (a variable it names unset, a credential missing) stops `run_worker` with the build
error, before the worker registers; the old "delivers no job events yet" warning is gone. Every queue lives in
the test's own directory.
"""

import json
import logging

import pytest

from tarvon import Queue, context


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


SINKS = [
    ({"kind": "redis_streams", "name": "stream", "url_env": "TARVON_TEST_HUB_UNSET", "stream": "events"},
     "events sink 'stream': url_env names 'TARVON_TEST_HUB_UNSET', which is unset or empty"),
    ({"kind": "nats", "name": "n", "url_env": "TARVON_TEST_HUB_UNSET", "subject": "jobs.{queue}"},
     "events sink 'n': url_env names 'TARVON_TEST_HUB_UNSET', which is unset or empty"),
    ({"kind": "kafka", "name": "k", "brokers": ["127.0.0.1:9"], "topic": "events", "tls": True,
      "sasl": {"mechanism": "plain", "username_env": "TARVON_TEST_HUB_UNSET", "password_env": "TARVON_TEST_HUB_UNSET"}},
     "events sink 'k': sasl.username_env names 'TARVON_TEST_HUB_UNSET', which is unset or empty"),
]


@pytest.mark.parametrize(("sink", "text"), SINKS, ids=[s["kind"] for s, _ in SINKS])
def test_a_sink_this_build_cannot_deliver_to_stops_the_run_before_it_registers(tmp_path, caplog, sink, text):
    q = Queue(db_path=str(tmp_path / "q.db"), workers=1, event_sinks=json.dumps({"sinks": [sink]}))
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as raised:
        q.engine.run_worker(task_registry={}, task_configs=[])
    assert str(raised.value) == text
    assert q.engine.list_workers() == []
    assert q.engine.event_sink_stats() == []
    assert not any("delivers no job events" in r.getMessage() for r in caplog.records)
    assert not any("started" in r.getMessage() and "[tarvon] worker" in r.getMessage() for r in caplog.records)
