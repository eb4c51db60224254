"""Dashboard settings, the contract floor and schema migration from Python, on real SQLite files."""

import sqlite3

import pytest

from tarvon._tarvon import VeZadad

FLOOR = "contract:min_sdk"
BLANKS = " " * 14
CONTRACT = ("storage requires contract 3, but this build speaks contract 2:          upgrade this process, "
            "or lower the floor from one that is already current")


@pytest.fixture
def q(tmp_path):
    return VeZadad(str(tmp_path / "settings.db"))


def unreadable(quoted):
    return (f"config error: {FLOOR} holds {quoted}, which is not a contract level;{BLANKS}"
            "set it to a whole number to repair the floor")


def tables(path):
    with sqlite3.connect(path) as db:
        return [r[0] for r in db.execute("SELECT name FROM sqlite_master")]


def test_get_set_delete_and_list(q, tmp_path):
    assert q.list_settings() == {}
    assert q.get_setting("k") is None
    assert q.set_setting("k", "") is None
    assert q.get_setting("k") == ""
    q.set_setting(key="k", value="v2")
    q.set_setting("quota:default", "5")
    # Settings belong to the store, not to a namespace.
    other = VeZadad(str(tmp_path / "settings.db"), namespace="other")
    assert other.list_settings() == {"k": "v2", "quota:default": "5"}
    assert other.delete_setting("k") is True
    assert q.delete_setting("k") is False
    assert q.get_setting("k") is None


def test_set_setting_if_is_a_compare_and_set(q):
    assert q.set_setting_if("k", None, "a") is True
    assert q.get_setting("k") == "a"
    assert q.set_setting_if("k", None, "b") is False
    assert q.set_setting_if("k", "x", "b") is False
    assert q.set_setting_if("k", "A", "b") is False
    assert q.get_setting("k") == "a"
    assert q.set_setting_if(key="k", expected="a", value="b") is True
    assert q.get_setting("k") == "b"
    assert q.set_setting_if("unset", "", "v") is False
    assert q.get_setting("unset") is None


def test_setting_argument_faults(q):
    with pytest.raises(TypeError):
        q.set_setting_if("k", "v")  # expected has no default
    with pytest.raises(TypeError, match="expected"):
        q.set_setting_if("k", 1, "v")
    with pytest.raises(TypeError, match="value"):
        q.set_setting("k", None)
    assert q.list_settings() == {}


@pytest.mark.parametrize("stored", [None, "2", " 2 ", "+2", "002", "\t2\n"])
def test_floors_that_read_as_two(q, stored):
    if stored is not None:
        q.set_setting(FLOOR, stored)
    assert q.min_contract() == 2


@pytest.mark.parametrize("stored, quoted", [
    ("2.0", '"2.0"'),
    ("-2", '"-2"'),
    ("+", '"+"'),
    ("", '""'),
    ("abc", '"abc"'),
    ("4294967296", '"4294967296"'),
    (" x ", '" x "'),
    ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
])
def test_floors_that_are_no_level_raise_the_config_error(q, stored, quoted):
    q.set_setting(FLOOR, stored)
    with pytest.raises(RuntimeError) as info:
        q.min_contract()
    assert str(info.value) == unreadable(quoted)


def test_a_high_floor_reads_back_as_its_level(q):
    q.set_setting(FLOOR, "4294967295")
    assert q.min_contract() == 4294967295


def test_set_min_contract_writes_only_this_builds_level(q):
    assert q.set_min_contract(2) is None
    assert q.get_setting(FLOOR) == "2"
    q.set_setting(FLOOR, "+2")
    with pytest.raises(ValueError) as high:
        q.set_min_contract(3)
    assert str(high.value) == ("config error: cannot require contract 3: this build speaks contract 2, "
                               "so the write would lock it out of its own storage")
    with pytest.raises(ValueError) as low:
        q.set_min_contract(level=1)
    assert str(low.value) == ("config error: cannot require contract 1: 2 is the oldest level any build speaks, "
                              "so a lower floor admits nothing extra and only obscures the dial")
    with pytest.raises(OverflowError, match="number too small to fit in target type"):
        q.set_min_contract(-1)
    with pytest.raises(OverflowError, match="number too large to fit in target type"):
        q.set_min_contract(2**32)
    assert q.get_setting(FLOOR) == "+2"


def test_migrate_applies_every_migration_once(tmp_path):
    path = tmp_path / "fresh.db"
    q = VeZadad(str(path), auto_migrate=False)
    assert q.is_migrated() is False
    first = q.migrate()
    assert list(first) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    assert len(first["applied"]) == 40
    with sqlite3.connect(path) as db:
        recorded = [r[0] for r in db.execute("SELECT version FROM schema_migrations ORDER BY rowid")]
    assert first["applied"] == recorded
    assert first["workflow_applied"] == ["0001_workflow_initial", "0002_workflow_indexes",
                                         "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data",
                                         "0005_workflow_run_trace_context", "0006_workflow_run_counts"]
    with sqlite3.connect(path) as db:
        recorded = [r[0] for r in db.execute("SELECT version FROM workflow_schema_migrations ORDER BY rowid")]
    assert first["workflow_applied"] == recorded
    assert first["archived_jobs"] == 0 and first["schemaless"] is False
    assert q.is_migrated() is True
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": False}


def test_is_migrated_on_an_empty_file_creates_nothing(tmp_path):
    path = tmp_path / "empty.db"
    q = VeZadad(str(path), auto_migrate=False)
    assert q.is_migrated() is False
    assert tables(path) == []


def test_migrate_refuses_a_floor_above_this_build_after_migrating(tmp_path):
    q = VeZadad(str(tmp_path / "floor.db"))
    q.set_setting(FLOOR, "3")
    with pytest.raises(RuntimeError) as info:
        q.migrate()
    assert str(info.value) == CONTRACT
    q.set_setting(FLOOR, "two")
    with pytest.raises(RuntimeError, match=r'^config error: contract:min_sdk holds "two"'):
        q.migrate()


def test_the_package_queue_offers_the_coordination_methods(tmp_path):
    from tarvon.queue import Queue

    queue = Queue(db_path=str(tmp_path / "pkg.db"))
    assert queue.acquire_lock("L", "me", ttl_ms=1000) is True
    assert queue.get_lock_info("L")["owner_id"] == "me"
    assert queue.set_setting_if("k", None, "v") is True
    assert queue.engine.get_setting("k") == "v"
    assert queue.min_contract() == 2
    assert queue.migrate()["applied"] == []
    queue.register_periodic("p", "t", "0 * * * * *")
    assert [e["name"] for e in queue.list_periodic()] == ["p"]
    assert queue.effective_retention() is None
    queue.start_dashboard_audit(1)
    queue.close_dashboard_audit()
