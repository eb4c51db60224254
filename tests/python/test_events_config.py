"""The events configuration a queue is given as `event_sinks`: read and validated when the queue is made.

A configuration that cannot work raises ValueError with the configuration error's exact text, before any store
is opened; a valid one is kept as text, and the environment variables it names are not read until a worker
starts. Every queue here lives in the test's own directory.
"""

import json
import os

import pytest

import tarvon

NOT_VALID = "events config is not valid: "
BIG = 10 * 2**20  # a 10 MB value

HTTP = {"kind": "http", "name": "hook", "url": "https://hooks.example/tarvon", "allow": ["hooks.example"]}
REDIS = {"kind": "redis_streams", "name": "stream", "url_env": "TARVON_TEST_EVENTS_UNSET_URL", "stream": "events"}
KAFKA = {"kind": "kafka", "name": "kafka", "brokers": ["broker:9092"], "topic": "events"}
NATS = {"kind": "nats", "name": "nats", "url_env": "NATS_URL", "subject": "jobs.{queue}.{type}"}


def sinks(*items, **top):
    return json.dumps({**top, "sinks": list(items)})


def sink(base, **changes):
    return {**base, **changes}


# (event_sinks text, exact ValueError text)
REFUSED = [
    ("", NOT_VALID + "EOF while parsing a value at line 1 column 0"),
    ('{"sinks": [}', NOT_VALID + "expected value at line 1 column 12"),
    ('{"sinks": []}\n\n  x', NOT_VALID + "trailing characters at line 3 column 3"),
    ("{}", NOT_VALID + "missing field `sinks` at line 1 column 2"),
    (sinks(sink(HTTP), retry=3), NOT_VALID + "unknown field `retry`, expected `source` or `sinks` at line 1 column 8"),
    (
        sinks(sink(REDIS, url="https://x")),
        NOT_VALID + "unknown field `url`, expected one of `name`, `url_env`, `stream`, `max_len`, `filter`, "
        "`include_payload`, `delivery` at line 1 column 123",
    ),
    (
        sinks(sink(HTTP, kind="HTTP")),
        NOT_VALID + "unknown variant `HTTP`, expected one of `http`, `redis_streams`, `kafka`, `nats` at line 1 "
        "column 26",
    ),
    (
        sinks({k: v for k, v in HTTP.items() if k != "kind"}),
        NOT_VALID + "missing field `kind` at line 1 column 94",
    ),
    (
        sinks(sink(HTTP, delivery={"max_attempts": 2**32})),
        NOT_VALID + "invalid value: integer `4294967296`, expected u32 at line 1 column 150",
    ),
    (
        sinks(sink(HTTP, timeout_ms=1.5)),
        NOT_VALID + "invalid type: floating point `1.5`, expected u64 at line 1 column 128",
    ),
    (sinks(), "events config names no sinks"),
    (sinks(sink(HTTP), source=" "), "events config source must not be empty"),
    (sinks(sink(HTTP), sink(NATS, name="hook")), "events sink name 'hook' is empty or not unique"),
    (
        sinks(sink(HTTP, filter={"types": ["job.Dead"]})),
        "events sink 'hook': unknown event type 'job.Dead'",
    ),
    (
        sinks(sink(HTTP, name="audit", delivery={"max_batch": 2000})),
        "events sink 'audit': delivery.max_batch must be between 1 and 1000",
    ),
    (
        sinks(sink(KAFKA, topic="a" * 250)),
        "events sink 'kafka': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'",
    ),
    (
        sinks(sink(KAFKA, sasl={"mechanism": "plain", "username_env": "U", "password_env": "P"})),
        "events sink 'kafka': sasl mechanism 'plain' sends the password in clear, so it needs tls",
    ),
    (sinks(sink(NATS, subject="jobs.{tenant}")),
     "events sink 'nats': subject names unknown field '{tenant}'; use {namespace}, {queue}, {task} or {type}"),
    (sinks(sink(REDIS, url_env=" ")), "events sink 'stream': url_env must not be empty"),
    # Names, the source and URLs: the key named, a long value cut short, a URL never shown.
    (sinks(sink(HTTP, name="a\x00b")), "events config sinks[0].name must not contain a NUL character: 'a\\x00b'"),
    (sinks(sink(REDIS), sink(HTTP, name="n" * BIG)),
     f"events config sinks[1].name is too long: '{'n' * 64}'... ({BIG} bytes), at most 1024 bytes"),
    (sinks(sink(HTTP), source="/" * BIG), f"events config source is {BIG} bytes long, at most 8192"),
    (sinks(sink(HTTP, url="https://hooks.example/x?token=s3cret&pad=" + "p" * BIG)),
     f"events sink 'hook': url is {BIG + 41} bytes long, at most 8192"),
    (sinks(sink(HTTP, filter={"queues": [""]})), "events sink 'hook': filter.queues entry must not be empty"),
    (sinks(sink(REDIS, stream="events\x00x")),
     "events sink 'stream': stream must not contain a NUL character: 'events\\x00x'"),
    (sinks(sink(KAFKA, brokers=["::::"])),
     "events sink 'kafka': brokers[0] must be host:port with a port from 1 to 65535, got '::::'"),
    (sinks(sink(HTTP, allow=["hooks.example", "**"])),
     "events sink 'hook': allow[1]: malformed allowlist entry '**': '**' is not a host name (letters, digits, '-' "
     "and '_' in labels joined by dots; no wildcards)"),
    (sinks(sink(HTTP, allow=["  ", ""])), "events sink 'hook': allow[0] must not be empty"),
    (sinks(sink(HTTP, allow=["10.0.0.0/33"])),
     "events sink 'hook': allow[0]: malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this "
     "address family"),
]


@pytest.mark.parametrize("text, message", REFUSED, ids=[m.split(":")[-1].strip()[:40] for _, m in REFUSED])
def test_a_faulty_configuration_makes_no_queue(tmp_path, text, message):
    db = tmp_path / "q.db"
    with pytest.raises(ValueError) as info:
        tarvon.Queue(db_path=str(db), event_sinks=text)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert "s3cret" not in str(info.value)
    assert not db.exists(), "a refused configuration opens no store"


def test_the_drain_time_is_checked_first_and_the_configuration_before_the_rest(tmp_path):
    db = str(tmp_path / "q.db")
    with pytest.raises(ValueError, match="^event_sinks_drain must be"):
        tarvon.Queue(db_path=db, event_sinks="{}", event_sinks_drain=-1.0)
    with pytest.raises(ValueError) as info:
        tarvon.Queue(db_path=db, event_sinks="{}", result_ttl=-1, backend="nope")
    assert str(info.value) == NOT_VALID + "missing field `sinks` at line 1 column 2"


def test_a_valid_configuration_makes_a_queue_without_reading_the_environment(tmp_path, monkeypatch):
    monkeypatch.delenv(REDIS["url_env"], raising=False)
    monkeypatch.delenv("NATS_URL", raising=False)
    text = sinks(
        sink(REDIS),
        sink(NATS, credentials_env=None, mode="core"),
        sink(HTTP, bearer_token_env="TARVON_TEST_EVENTS_UNSET_TOKEN", delivery={"max_batch": 1000}),
        sink(KAFKA, tls=True, ca_file="/nonexistent/ca.pem",
             sasl={"mechanism": "scram-sha-256", "username_env": "U", "password_env": "P"}),
        source="/orders",
    )
    db = tmp_path / "q.db"
    queue = tarvon.Queue(db_path=str(db), event_sinks=text)
    assert db.exists()
    assert REDIS["url_env"] not in os.environ
    # The queue works as any other.
    job = queue.enqueue("t", (1,))
    assert queue.get_job(job.id).status == "pending"


def test_none_means_no_events(tmp_path):
    tarvon.Queue(db_path=str(tmp_path / "q.db"), event_sinks=None)
