"""The published retention document read back from Python."""

import json
import logging

import pytest

from tarvon import log_config
from tarvon._tarvon import VeZadad

WINDOWS = ["archived_jobs_ttl_ms", "dead_letter_ttl_ms", "task_logs_ttl_ms", "task_metrics_ttl_ms",
           "job_errors_ttl_ms"]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "retention.db")


def test_nothing_published_reads_as_none(path):
    assert VeZadad(path).effective_retention() is None


def test_a_published_document_comes_back_canonical_and_only_for_its_namespace(path):
    plain = VeZadad(path)
    named = VeZadad(path, namespace="eu")
    named.set_setting("retention:effective:eu", json.dumps({
        "extra": {"nested": [1, 2]}, "windows": {"task_logs_ttl_ms": 5, "unknown": 1},
        "reported_at": 42, "namespace": "eu", "defaulted": False, "enabled": True}, indent=2))
    assert named.effective_retention() == (
        '{"enabled":true,"defaulted":false,"namespace":"eu","reported_at":42,"windows":'
        '{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":5,'
        '"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}}')
    assert plain.effective_retention() is None
    # A queue named "default" shares the document of the queue without a namespace.
    plain.set_setting("retention:effective:default", '[false,true,"default",7,{}]')
    shared = json.loads(VeZadad(path, namespace="default").effective_retention())
    assert shared["defaulted"] is True and shared["reported_at"] == 7
    assert list(shared["windows"]) == WINDOWS and set(shared["windows"].values()) == {None}


def test_an_unreadable_document_is_logged_and_reads_as_none(path, caplog):
    log_config.configure()
    q = VeZadad(path)
    q.set_setting("retention:effective:default",
                  '{"enabled":true,"defaulted":true,"namespace":"default","windows":{}}')
    with caplog.at_level(logging.WARNING):
        assert q.effective_retention() is None
        q.list_settings()  # the next call drains what the last one logged, at the latest
    assert ("published retention document for default is unparseable: missing field `reported_at`"
            in caplog.text)
