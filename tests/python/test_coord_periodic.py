"""Periodic task schedules from Python: first runs in UTC and in a time zone, re-declaration, pause and delete."""

import datetime
import sqlite3
import time
from zoneinfo import ZoneInfo

import pytest

from tarvon._tarvon import VeZadad

KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "periodic.db")


@pytest.fixture
def q(path):
    return VeZadad(path)


def now_ms():
    return time.time_ns() // 1_000_000


def only(q):
    [entry] = q.list_periodic()
    return entry


def test_a_schedule_in_utc_runs_at_the_next_whole_minute(q):
    before = now_ms()
    assert q.register_periodic("tick", "tasks.tick", "0 * * * * *") is None
    after = now_ms()
    entry = only(q)
    assert list(entry) == KEYS
    assert entry["next_run"] % 60_000 == 0
    assert before // 60_000 * 60_000 < entry["next_run"] <= after // 60_000 * 60_000 + 60_000
    assert entry | {"next_run": 0} == {"name": "tick", "task_name": "tasks.tick", "cron_expr": "0 * * * * *",
                                       "queue": "default", "enabled": True, "last_run": None, "next_run": 0,
                                       "timezone": None}


def test_a_schedule_in_a_time_zone_runs_at_the_local_hour(q):
    before = now_ms()
    q.register_periodic("morning", "tasks.m", "0 0 9 * * *", queue="reports", timezone="Europe/Paris")
    entry = only(q)
    local = datetime.datetime.fromtimestamp(entry["next_run"] / 1000, ZoneInfo("Europe/Paris"))
    assert (local.hour, local.minute, local.second) == (9, 0, 0)
    assert local.utcoffset() in (datetime.timedelta(hours=1), datetime.timedelta(hours=2))
    assert before < entry["next_run"] <= before + 25 * 3_600_000
    assert entry["timezone"] == "Europe/Paris" and entry["queue"] == "reports"


@pytest.mark.parametrize("cron, tz, message", [
    ("0 * * * *", None, "config error: invalid cron expression '0 * * * *': "),
    ("0 0 9 * * *", "Mars/Olympus", "config error: invalid timezone 'Mars/Olympus'"),
    ("0 0 9 * * *", "", "config error: invalid timezone ''"),
])
def test_a_bad_schedule_is_refused_and_nothing_stored(q, cron, tz, message):
    with pytest.raises(ValueError) as info:
        q.register_periodic("bad", "t", cron, timezone=tz)
    assert str(info.value).startswith(message)
    assert q.list_periodic() == []


BIG = "x" * (10 << 20)
CUT = "'" + "x" * 64 + f"'... ({len(BIG)} bytes)"
LONGEST = "x" * 1024


# A long expression or zone is shown as every message shows a long value: cut after 64 bytes, with its length. An
# expression over 1,024 bytes is refused for its length before it is read.
@pytest.mark.parametrize("cron, tz, message", [
    (LONGEST, None, "config error: invalid cron expression '" + "x" * 64 + "'... (1024 bytes): expected 6 or 7 "
     "fields, found 1"),
    (BIG, None, f"cron_expr is too long: {CUT}, at most 1024 bytes"),
    ("0 0 9 * * *", BIG, f"config error: invalid timezone {CUT}"),
], ids=["expression", "expression-over-the-bound", "time-zone"])
def test_a_long_bad_schedule_is_cut_short_in_the_message(q, cron, tz, message):
    with pytest.raises(ValueError) as info:
        q.register_periodic("bad", "t", cron, timezone=tz)
    assert str(info.value) == message
    assert q.list_periodic() == []


def test_argument_faults(q):
    with pytest.raises(TypeError, match="args"):
        q.register_periodic("p", "t", "0 * * * * *", args="text")
    with pytest.raises(TypeError, match="queue"):
        q.register_periodic("p", "t", "0 * * * * *", queue=None)
    with pytest.raises(TypeError):
        q.register_periodic("p", "t")
    assert q.list_periodic() == []


def test_the_payload_is_stored_byte_for_byte(q, path):
    q.register_periodic("with", "t", "0 * * * * *", args=b"\x00\xffpayload")
    q.register_periodic("without", "t", "0 * * * * *")
    with sqlite3.connect(path) as db:
        rows = dict(db.execute("SELECT name, args FROM periodic_tasks"))
    assert rows == {"with": b"\x00\xffpayload", "without": None}


def test_re_registration_keeps_a_pause_and_moves_the_next_run_only_for_a_new_schedule(q):
    q.register_periodic("p", "t", "0 0 0 1 1 *")
    assert q.pause_periodic("p") is True
    paused = only(q)
    assert paused["enabled"] is False
    q.register_periodic("p", "t", "0 0 0 1 1 *")
    assert only(q) == paused
    q.register_periodic("p", "t", "0 * * * * *")
    moved = only(q)
    assert moved["enabled"] is False and moved["cron_expr"] == "0 * * * * *"
    assert moved["next_run"] < paused["next_run"] and moved["next_run"] % 60_000 == 0
    assert q.resume_periodic("p") is True
    assert only(q)["enabled"] is True


def test_namespaces_keep_their_schedules_apart_and_delete_answers_once(path):
    a = VeZadad(path, namespace="a")
    b = VeZadad(path, namespace="b")
    a.register_periodic("p", "t", "0 * * * * *")
    assert b.list_periodic() == []
    assert b.pause_periodic("p") is False
    assert b.resume_periodic("p") is False
    assert b.delete_periodic("p") is False
    assert a.delete_periodic(name="p") is True
    assert a.delete_periodic("p") is False
    assert a.list_periodic() == []
    assert a.pause_periodic("p") is False
