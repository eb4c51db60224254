"""A queue on Redis: opening it, the backfill marker, migrate, settings and the contract floor, URL and connection
errors that never show the password, and job ids refused before they reach the store's keys.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_REDIS_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails. Each test works in a logical database of its own."""

import pytest

import tarvon
from redis_fixtures import redis_db, redis_url  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

UUID = "0190a6e0-0000-7000-8000-000000000001"


def test_a_queue_on_redis_opens_and_records_the_backfill_marker(redis_db):
    url, r = redis_db
    q = VeZadad(backend="redis", db_url=url)
    assert r.command("GET", "tarvon:jobs:by_ns:backfilled") == b"1"
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
    assert q.is_migrated() is True
    assert q.get_job(UUID) is None
    q.set_setting("seen", "yes")
    assert r.command("HGET", "tarvon:dashboard:settings", "seen") == b"yes"
    assert VeZadad(backend="redis", db_url=url).get_setting("seen") == "yes"
    assert q.get_setting("never-set") is None


def test_the_package_queue_opens_redis_too(redis_db):
    url, r = redis_db
    queue = tarvon.Queue(backend="redis", db_url=url)
    assert queue.get_job(UUID) is None
    assert r.command("EXISTS", "tarvon:jobs:by_ns:backfilled") == 1


def test_the_backfill_indexes_the_live_jobs_by_namespace(redis_db):
    url, r = redis_db
    doc = ('{"id":"%s","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,"created_at":5,'
           '"scheduled_at":5,"started_at":null,"completed_at":null,"retry_count":0,"max_retries":0,"result":null,'
           '"error":null,"timeout_ms":1000,"unique_key":null,"progress":null,"metadata":null,"notes":null,'
           '"cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":"a:b","has_deps":false,'
           '"debounce_key":null,"enqueued_by":null}') % UUID
    r.command("SET", f"tarvon:job:{UUID}", doc)
    r.command("ZADD", "tarvon:jobs:all", "-5", UUID)
    q = VeZadad(backend="redis", db_url=url, namespace="a:b")
    assert r.command("SMEMBERS", "tarvon:jobs:by_ns:3:a:b") == [UUID.encode()]
    assert q.get_job(UUID).id == UUID
    assert VeZadad(backend="redis", db_url=url, namespace="other").get_job(UUID) is None


def test_a_store_whose_floor_is_above_this_build_is_refused(redis_db):
    url, r = redis_db
    r.command("HSET", "tarvon:dashboard:settings", "contract:min_sdk", "3")
    with pytest.raises(RuntimeError, match="storage requires contract 3, but this build speaks contract 2"):
        VeZadad(backend="redis", db_url=url)


@pytest.mark.parametrize("url, exc, text", [
    ("redis://:hunter2@127.0.0.1:notaport/0", ValueError,
     "db_url is not a valid Redis URL: port must be a number 1..65535, got a text that is not a number"),
    ("hunter2://127.0.0.1", ValueError,
     "db_url is not a valid Redis URL: must start with redis://, rediss://, unix:// or redis+unix://"),
    ("redis://app:hunter2@127.0.0.1:1/0", RuntimeError, "config error: Redis connection error: I/O error: "),
    ("rediss://:hunter2@127.0.0.1:6379/0", RuntimeError, "config error: Redis connection error: TLS connections (rediss://)"),
])
def test_a_bad_url_or_server_raises_without_the_password(url, exc, text):
    with pytest.raises(exc) as info:
        VeZadad(backend="redis", db_url=url)
    assert type(info.value) is exc
    assert str(info.value).startswith(text)
    assert "hunter2" not in str(info.value)


def test_a_wrong_password_is_refused_without_showing_it(redis_db):
    url, _ = redis_db
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="redis", db_url=url.replace("redis://", "redis://:hunter2@"))
    assert str(info.value).startswith("config error: Redis connection error: ")
    assert "hunter2" not in str(info.value)


@pytest.mark.parametrize("call, answer", [
    (lambda q: q.get_job("nope"), None),
    (lambda q: q.get_job(UUID + ":dependents"), None),
    (lambda q: q.get_job("all"), None),
    (lambda q: q.cancel_job("x"), False),
    (lambda q: q.get_dependents(UUID[:-1]), []),
    (lambda q: q.get_job_errors("all"), []),
    (lambda q: q.get_task_logs("j1"), []),
    (lambda q: q.delete_dead("all"), False),
])
def test_an_id_of_another_form_reaches_no_key(redis_db, call, answer):
    url, r = redis_db
    q = VeZadad(backend="redis", db_url=url)
    q.enqueue("t", b"p", depends_on=[q.enqueue("t", b"p").id])
    q.write_task_log(UUID, "t", "info", "m")
    before = {k: r.command("DUMP", k) for k in r.command("KEYS", "*")}
    assert call(q) == answer
    assert {k: r.command("DUMP", k) for k in r.command("KEYS", "*")} == before


def test_a_depends_on_entry_of_another_form_is_an_unknown_dependency(redis_db):
    url, _ = redis_db
    q = VeZadad(backend="redis", db_url=url)
    with pytest.raises(RuntimeError, match="^dependency not found: job other:key is missing, dead or cancelled$"):
        q.enqueue("t", b"p", depends_on=[UUID, "other:key"])
    assert q.list_jobs() == []


def test_jobs_enqueue_on_redis_with_their_keys_and_unique_holders(redis_db):
    url, r = redis_db
    q = VeZadad(backend="redis", db_url=url)
    first = q.enqueue("t", b"p", queue="q1", unique_key="u")
    again = q.enqueue("t", b"other", queue="q1", unique_key="u")
    assert again.id == first.id
    child = q.enqueue("t", b"p", queue="q1", depends_on=[first.id])
    assert r.command("SMEMBERS", "tarvon:job:%s:depends_on" % child.id) == [first.id.encode()]
    assert r.command("SCARD", "tarvon:jobs:status:0") == 2
    assert q.get_job(child.id).status == "pending"
    with pytest.raises(RuntimeError, match="^dependency not found: job %s is missing, dead or cancelled$" % UUID):
        q.enqueue("t", b"p", depends_on=[UUID])
    assert r.command("SCARD", "tarvon:jobs:status:0") == 2
