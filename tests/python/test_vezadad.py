"""Opening a store with VeZadad: the default path, the repr, the schema and contract checks, and the backends."""

import os
import sqlite3
import threading
import time

import pytest

from tarvon._tarvon import VeZadad

CONTRACT = ("storage requires contract {}, but this build speaks contract 2:          upgrade this process, "
            "or lower the floor from one that is already current")
SECRET_URL = "postgres://tarvon:hunter2@db.internal:5432/jobs"


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def tables(path):
    with sqlite3.connect(path) as db:
        return {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def set_floor(path, text):
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0)",
                   ("contract:min_sdk", text))


def test_no_arguments_opens_the_default_store_in_the_working_directory(tmp_path):
    q = VeZadad()
    assert (tmp_path / ".tarvon" / "tarvon.db").is_file()
    assert "schema_migrations" in tables(tmp_path / ".tarvon" / "tarvon.db")
    assert repr(q) == f"VeZadad(db_path='.tarvon/tarvon.db', workers={os.cpu_count()})"


def test_repr_shows_the_path_unescaped_and_the_worker_count(tmp_path):
    path = str(tmp_path / "it's here" / "q.db")
    assert repr(VeZadad(path, workers=3)) == f"VeZadad(db_path='{path}', workers=3)"


def test_parent_directories_are_created(tmp_path):
    VeZadad(db_path="a/b/c/jobs.db")
    assert (tmp_path / "a" / "b" / "c" / "jobs.db").is_file()


def test_two_queues_share_one_store(tmp_path):
    a = VeZadad("s.db")
    b = VeZadad("s.db", workers=2)
    assert repr(a) == f"VeZadad(db_path='s.db', workers={os.cpu_count()})"
    assert repr(b) == "VeZadad(db_path='s.db', workers=2)"


def test_auto_migrate_false_on_an_empty_file_leaves_it_unmigrated(tmp_path):
    VeZadad("empty.db", auto_migrate=False)
    assert "schema_migrations" not in tables(tmp_path / "empty.db")


@pytest.mark.parametrize("auto_migrate", [True, False])
def test_a_floor_above_this_build_is_refused(tmp_path, auto_migrate):
    VeZadad("floor.db")
    set_floor(tmp_path / "floor.db", "3")
    with pytest.raises(RuntimeError) as info:
        VeZadad("floor.db", auto_migrate=auto_migrate)
    assert type(info.value) is RuntimeError
    assert str(info.value) == CONTRACT.format(3)


@pytest.mark.parametrize("floor", ["2", " +1 ", "0"])
def test_a_floor_this_build_meets_is_accepted(tmp_path, floor):
    VeZadad("floor.db")
    set_floor(tmp_path / "floor.db", floor)
    VeZadad("floor.db")
    VeZadad("floor.db", auto_migrate=False)


def test_an_unreadable_floor_is_refused_with_the_config_error(tmp_path):
    VeZadad("floor.db")
    set_floor(tmp_path / "floor.db", "two")
    with pytest.raises(RuntimeError, match=r"^config error: .*two"):
        VeZadad("floor.db")


def test_a_store_that_cannot_be_opened_raises_the_storage_error(tmp_path):
    (tmp_path / "blocker").write_text("a file, not a directory")
    with pytest.raises(RuntimeError) as info:
        VeZadad("blocker/q.db")
    assert type(info.value) is RuntimeError
    assert str(info.value)


def test_db_url_never_shows_in_repr_or_errors():
    for kwargs in [{}, {"backend": "nope"}, {"backend": "redis", "result_ttl": -1}, {"backend": "postgres"}]:
        with pytest.raises((ValueError, RuntimeError)) as info:
            VeZadad(db_url=SECRET_URL, **kwargs)
        assert "hunter2" not in str(info.value)


def test_vezadad_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (VeZadad,), {})


def test_the_class_describes_its_constructor():
    assert VeZadad.__module__ == "builtins"
    assert VeZadad.__doc__ == "The core queue engine exposed to Python."
    assert VeZadad.__text_signature__.startswith('(db_path=".tarvon/tarvon.db", workers=0,')


def test_opening_lets_other_python_threads_run(tmp_path):
    # A second connection holds SQLite's write lock, so opening (which
    # migrates) waits in the busy timeout; meanwhile another thread ticks.
    path = tmp_path / "held.db"
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("PRAGMA journal_mode=WAL")
    holder.execute("BEGIN IMMEDIATE")
    result = {}
    about_to_open = threading.Event()

    def open_it():
        try:
            about_to_open.set()
            result["queue"] = VeZadad(str(path))
        except Exception as e:  # noqa: BLE001 - reported below
            result["error"] = e

    worker = threading.Thread(target=open_it)
    worker.start()
    assert about_to_open.wait(60)
    # Each tick takes the interpreter lock back after a sleep. An open that held it while it waited could give way at
    # most once or twice, in the few instructions between the event and its start; five ticks show it waits without
    # it. Counted, not timed: a loaded machine only slows them.
    ticks = 0
    while ticks < 5 and not result:
        time.sleep(0.001)
        ticks += 1
    assert result == {}, f"the open ended before the write lock was free, after {ticks} ticks: {result}"
    holder.execute("COMMIT")
    worker.join(timeout=60)  # guards against a hang only
    holder.close()
    assert "error" not in result, result
    assert isinstance(result["queue"], VeZadad)
