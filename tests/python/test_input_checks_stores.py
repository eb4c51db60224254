"""Store URLs and store options refused at once and plainly, and the same call answered alike on every store.

A malformed PostgreSQL or Redis URL is a ValueError naming db_url and what is wrong with it, never its password,
wherever a mistyped URL puts the password; the errors of a connection attempt do not show it either. A store option
the chosen backend would misread is refused, naming the option; one that plays no part in it is accepted, changes
nothing and is named in a WARNING. A text holding a NUL is refused naming its argument on every store (PostgreSQL would refuse it half-way). A plain batch over a held unique key names the key and its
holder. A job id that names no job, whatever its shape, is answered as an unknown job on every store."""

import logging
import urllib.parse

import pytest

from input_stores import KINDS, assert_refused, open_store
from pg_fixtures import pg_url  # noqa: F401 - fixtures
from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from worker_jobs import run_until_finished

SECRET = "s3cret"  # the password the malformed URLs carry; no message may show it
UUID = "01890a5d-ac96-7000-8000-000000000000"


def caught(call):
    """(type, text) of what `call` raises, with nothing of it in a failure report but the text masked."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - any type, checked by the caller
        return type(e), str(e)
    pytest.fail("the call raised nothing")


def masked(text):
    return text.replace(SECRET, "<password>")


def assert_hidden(text):
    shown = SECRET in text
    assert not shown, "the message shows the password: " + masked(text)


# ---- PostgreSQL URLs ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, fault",
    [
        ("postgres:/app:s3cret@127.0.0.1:5432/postgres", "neither a URL starting postgresql://"),
        ("app:s3cret@127.0.0.1:5432/postgres", "neither a URL starting postgresql://"),
        ("user=app s3cret", "a word stands without \"=\""),
        ("postgresql://app:s3cret/db", "the port must be a number 1..65535, got a text that is not a number"),
        ("postgresql://app@127.0.0.1:99999/db", "the port must be a number 1..65535, got '99999'"),
        ("postgresql://app:s3cr@t@127.0.0.1/db", "the host holds '@'"),
        ("postgresql://h/db?passwrd=s3cret", "its query names a parameter libpq does not know"),
        ("postgresql://h/db?s3cret", "a query parameter has no \"=\""),
        ("host=h password='s3cret", "a quoted value has no closing quote"),
        ("postgresql://[::1/s3cret", "an IPv6 host has '[' without ']'"),
        ("postgresql://app:s3%zzcret@h/db", "it holds a broken %-escape"),
        ("postgresql://app:s3cret@h/db%00", "it holds %00 (a NUL)"),
    ],
)
def test_a_malformed_postgres_url_is_refused_naming_the_fault_not_the_password(tmp_path, monkeypatch, url, fault):
    monkeypatch.chdir(tmp_path)
    for make in (VeZadad, Queue):
        kind, text = caught(lambda: make(backend="postgres", db_url=url))
        assert_hidden(text)
        assert kind is ValueError, masked(text)
        assert text.startswith("db_url is not a PostgreSQL URL libpq reads: "), masked(text)
        assert fault in text, masked(text)
    assert list(tmp_path.iterdir()) == []


def server_url(pg_url, path="", query=""):  # noqa: F811 - fixture value
    """The test server's URL with the password SECRET, another database path and a query."""
    parts = urllib.parse.urlsplit(pg_url)
    netloc = f"{parts.username}:{SECRET}@{parts.hostname}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, netloc, path or parts.path, query, ""))


@pytest.mark.parametrize(
    "path, query, shows",
    [
        # The password's pieces where the database name stands: the server quotes the name back.
        ("/no:s3cret@db", "", "database \"***\" does not exist"),
        ("/no:pw@db", "", "database \"***\" does not exist"),
        # libpq quotes an option value it refuses.
        ("", "sslmode=s3cret", "invalid sslmode value"),
        ("", "connect_timeout=s3cret", "invalid integer value for connection option \"connect_timeout\""),
    ],
)
def test_a_refused_connection_shows_no_password_wherever_the_url_put_it(pg_url, path, query, shows):  # noqa: F811
    kind, text = caught(lambda: VeZadad(backend="postgres", db_url=server_url(pg_url, path, query), pool_size=1))
    assert_hidden(text)
    assert kind is RuntimeError, masked(text)
    assert shows in text, masked(text)


# ---- Redis URLs --------------------------------------------------------------------------------------------------

DB = "db must be a number 0..2147483647, got "
PORT = "port must be a number 1..65535, got "


@pytest.mark.parametrize(
    "url, fault",
    [
        ("redis://127.0.0.1/abc", DB + "'abc'"),
        ("redis://127.0.0.1/-1", DB + "'-1'"),
        ("redis://app:s3cret@127.0.0.1:6379/abc", DB + "'abc'"),
        ("redis://127.0.0.1:0/0", PORT + "'0'"),
        ("redis://127.0.0.1:99999/0", PORT + "'99999'"),
        ("redis://app:s3cret/0", PORT + "a text that is not a number"),
        ("http://app:s3cret@127.0.0.1/0", "must start with redis://, rediss://, unix:// or redis+unix://"),
        ("redis://:s3cret@/0", "host is empty"),
        ("redis://127.0.0.1/0 ", "holds a space at byte 19"),
        ("redis://127.0.0.1/0?protocol=3", "the one query key is db (?db=N), got 'protocol'"),
        ("redis://127.0.0.1/0?password=s3cret", "the one query key is db (?db=N), got 'password'"),
        ("redis://127.0.0.1/0#s3cret", "must not have a fragment"),
        ("unix://app:s3cret@relative.sock", "unix:// URL must name an absolute socket path"),
    ],
)
def test_a_malformed_redis_url_is_refused_naming_the_fault(tmp_path, monkeypatch, url, fault):
    monkeypatch.chdir(tmp_path)
    for make in (VeZadad, Queue):
        kind, text = caught(lambda: make(backend="redis", db_url=url))
        assert_hidden(text)
        assert kind is ValueError, masked(text)
        assert text.startswith("db_url is not a valid Redis URL: " + fault), masked(text)
    assert list(tmp_path.iterdir()) == []


def test_a_db_the_redis_server_does_not_have_is_named(redis_url):
    parts = urllib.parse.urlsplit(redis_url)
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="redis", db_url=f"redis://{parts.hostname}:{parts.port}/99999")
    assert str(info.value) == ("config error: Redis connection error: ERR DB index is out of range "
                               f"(SELECT 99999, the URL's db) (at {parts.hostname}:{parts.port})")


@pytest.mark.parametrize(
    "url, shows",
    [
        ("redis://app:s3cret@127.0.0.1:1/0",
         "config error: Redis connection error: I/O error: Connection refused (connecting to 127.0.0.1:1)"),
        ("unix://app:s3cret@/nonexistent-tarvon-dir/redis.sock?db=2",
         "config error: Redis connection error: I/O error: No such file or directory "
         "(connecting to unix socket /nonexistent-tarvon-dir/redis.sock)"),
    ],
)
def test_a_redis_connection_that_cannot_be_made_names_where_it_was_tried(url, shows):
    kind, text = caught(lambda: VeZadad(backend="redis", db_url=url))
    assert_hidden(text)
    assert kind is RuntimeError, masked(text)
    assert text == shows


# ---- Options a backend does not read ----------------------------------------------------------------------------

PG = "postgresql://app@127.0.0.1:1/db"
REDIS = "redis://127.0.0.1:1/0"


@pytest.mark.parametrize(
    "kwargs, option",
    [
        ({"db_url": PG}, "db_url"),
        ({"schema": "jobs"}, "schema"),
        ({"backend": "postgres", "db_url": PG, "db_path": "jobs.db"}, "db_path"),
    ],
)
def test_an_option_the_backend_would_misread_is_refused_naming_it(tmp_path, monkeypatch, kwargs, option):
    monkeypatch.chdir(tmp_path)
    backend = kwargs.get("backend", "sqlite")
    for make in (VeZadad, Queue):
        with pytest.raises(ValueError) as info:
            make(**kwargs)
        assert str(info.value).startswith(f"{option} is not read by the {backend} backend, "), str(info.value)
    # Refused before anything opened: no file, no connection tried (the servers named do not exist).
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"db_path": "jobs.db"},
        {"schema": "jobs"},
        {"pool_size": 2},
        {"db_path": "jobs.db", "schema": "jobs", "pool_size": 2},
        {"db_path": ".tarvon/tarvon.db", "schema": "tarvon", "pool_size": None},  # the package Queue's defaults
    ],
)
def test_options_that_play_no_part_with_redis_are_accepted_and_change_nothing(tmp_path, monkeypatch, redis_db,
                                                                               kwargs):
    monkeypatch.chdir(tmp_path)
    url, client = redis_db
    q = VeZadad(backend="redis", db_url=url, **kwargs)
    Queue(backend="redis", db_url=url, **kwargs)
    job = q.enqueue("t", b"x")
    # The server db_url names, under the one key prefix; no file opened.
    assert VeZadad(backend="redis", db_url=url).get_job(job.id).id == job.id
    assert client.command("EXISTS", f"tarvon:job:{job.id}") == 1
    assert list(tmp_path.iterdir()) == []


def test_a_pool_size_plays_no_part_with_sqlite(tmp_path):
    db = str(tmp_path / "q.db")
    q = VeZadad(db, pool_size=3)
    Queue(db_path=db, pool_size=3)
    job = q.enqueue("t", b"x")
    assert VeZadad(db).get_job(job.id).id == job.id


# An option that plays no part in the backend is accepted, and the store's opening names it in a WARNING.
@pytest.mark.parametrize(
    "backend, kwargs, options",
    [
        ("sqlite", {"pool_size": 3}, ["pool_size"]),
        ("sqlite", {"pool_size": 3, "call_timeout": 5.0}, ["pool_size", "call_timeout"]),
        ("redis", {"db_path": "jobs.db"}, ["db_path"]),
        ("redis", {"schema": "jobs", "pool_size": 2}, ["schema", "pool_size"]),
        ("redis", {"call_timeout": 5.0}, ["call_timeout"]),
    ],
)
def test_an_option_that_plays_no_part_is_accepted_with_a_warning_naming_it(tmp_path, monkeypatch, caplog, request,
                                                                         backend, kwargs, options):
    monkeypatch.chdir(tmp_path)
    if backend == "redis":
        url, _ = request.getfixturevalue("redis_db")
        kwargs = {"backend": "redis", "db_url": url, **kwargs}
    with caplog.at_level(logging.WARNING, logger="tarvon_core"):
        q = VeZadad(**kwargs)
    assert q.get_job(UUID) is None
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [w.split(" ")[1] for w in warned] == options, warned
    for line, option in zip(warned, options):
        assert line.startswith(f"[tarvon] {option} is not read by the {backend} backend, "), line
        assert line.endswith("; it plays no part here"), line
    if backend == "redis":
        assert list(tmp_path.iterdir()) == []  # the SQLite path named was not created


def test_the_default_values_of_options_a_backend_does_not_read_are_accepted(redis_db):
    url, _ = redis_db
    # The package's Queue passes every option; their defaults say nothing.
    q = VeZadad(backend="redis", db_url=url, db_path=".tarvon/tarvon.db", schema="tarvon", pool_size=None)
    assert q.get_job(UUID) is None


# ---- NUL in a text, a duplicate unique key, an id that names no job: every store -------------------------------


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param)


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda q: q.get_job("a\x00b"), "job_id"),
        (lambda q: q.cancel_job("a\x00b"), "job_id"),
        (lambda q: q.request_cancel("a\x00b"), "job_id"),
        (lambda q: q.update_progress("a\x00b", 5), "job_id"),
        (lambda q: q.list_jobs(queue="q\x00"), "queue"),
        (lambda q: q.list_jobs_filtered(metadata_like="x\x00"), "metadata_like"),
        (lambda q: q.list_jobs_after(task_name="t\x00"), "task_name"),
        (lambda q: q.set_setting("k", "v\x00"), "value"),
        (lambda q: q.set_setting_if("k", None, "v\x00"), "value"),
        (lambda q: q.write_task_log("j", "t", "info", "m\x00"), "message"),
        (lambda q: q.write_task_log("j", "t", "info", "m", extra="{\"a\":\"\x00\"}"), "extra"),
        (lambda q: q.enqueue("t", b"p", metadata="{\"a\":\"\x00\"}"), "metadata"),
        (lambda q: q.enqueue("t", b"p", notes="n\x00"), "notes"),
        (lambda q: q.enqueue("t", b"p", depends_on=[UUID, "a\x00"]), "depends_on[1]"),
        (lambda q: q.enqueue_batch(["t", "t"], [b"1", b"2"], unique_keys=["u", "v\x00"]), "unique_keys[1]"),
        (lambda q: q.enqueue_batch(["t"], [b"1"], metadata_list=["{\"a\":\"\x00\"}"]), "metadata_list[0]"),
        (lambda q: q.retry_dead("d\x00"), "dead_id"),
        (lambda q: q.delete_dead("d\x00"), "dead_id"),
        (lambda q: q.dead_letters_by_task("t\x00"), "task_name"),
    ],
)
def test_a_text_holding_a_nul_is_refused_on_every_store(store, call, arg):
    assert_refused(store, call, ValueError, arg)


def test_a_nul_refusal_shows_where_the_nul_is(store):
    with pytest.raises(ValueError, match=r"^job_id must not contain a NUL character: 'a\\x00b'$"):
        store.q.get_job("a\x00b")


def test_a_plain_batch_over_a_held_unique_key_names_the_key_and_its_holder(store):
    holder = store.q.enqueue("t", b"p", unique_key="held")
    assert_refused(store, lambda q: q.enqueue_batch(["t", "t"], [b"1", b"2"], unique_keys=[None, "held"]),
                   RuntimeError, f"unique key 'held' is held by live job {holder.id}")
    with pytest.raises(RuntimeError) as info:
        store.q.enqueue_batch(["t", "t", "t"], [b"1", b"2", b"3"], unique_keys=["twice", None, "twice"])
    assert str(info.value).startswith("unique key 'twice' is held by job ") and \
        str(info.value).endswith(" of the same batch"), str(info.value)
    assert "idx_" not in str(info.value)
    assert [j.id for j in store.q.list_jobs()] == [holder.id]


NO_JOB = ["no-such-job", "all", UUID + ":dependents", "archived:all", ""]


def test_an_id_that_names_no_job_is_answered_as_an_unknown_job_on_every_store(store):
    q = store.q
    parent = q.enqueue("t", b"p")
    q.enqueue("t", b"p", depends_on=[parent.id])
    before = store.counts()
    for job_id in NO_JOB + [parent.id + ":dependents"]:
        assert q.get_job(job_id) is None
        assert q.cancel_job(job_id) is False
        assert q.request_cancel(job_id) is False
        assert q.is_cancel_requested(job_id) is False
        assert q.requeue_job(job_id) is False
        assert q.get_dependencies(job_id) == []
        assert q.get_dependents(job_id) == []
        assert q.get_job_errors(job_id) == []
        assert q.get_task_logs(job_id) == []
        assert q.get_replay_history(job_id) == []
        assert q.delete_dead(job_id) is False
        with pytest.raises(RuntimeError, match="^job not found: "):
            q.update_progress(job_id, 5)
        with pytest.raises(RuntimeError, match="^job not found: "):
            q.retry_dead(job_id)
        with pytest.raises(ValueError, match="^Job not found: "):
            q.replay_job(job_id)
        if not job_id:
            continue  # an empty depends_on entry is refused as every empty name is
        message = f"dependency not found: job {job_id} is missing, dead or cancelled"
        with pytest.raises(RuntimeError) as info:
            q.enqueue("t", b"p", depends_on=[job_id])
        assert str(info.value) == message
        with pytest.raises(RuntimeError) as info:
            q.enqueue("t", b"p", depends_on=[parent.id, job_id])
        assert str(info.value) == message
    assert store.counts() == before
    assert q.get_job(parent.id).status == "pending"



def test_a_task_error_holding_a_nul_is_stored_alike_on_every_store(store):
    # PostgreSQL keeps no NUL in a text: the outcome of such a failure could not be written there.
    queue = Queue(engine=store.q)

    @queue.task(name="nul-sync", max_retries=0)
    def fails():
        raise ValueError("a\x00b")

    @queue.task(name="nul-async", max_retries=0)
    async def fails_async():
        raise ValueError("c\x00d")

    jobs = [fails.delay(), fails_async.delay()]
    run_until_finished(queue, [j.id for j in jobs])
    errors = [queue.get_job(j.id).error.splitlines()[0] for j in jobs]
    assert errors == ["ValueError: a\\x00b", "ValueError: c\\x00d"]


# Each listing family reads a limit below 1 by its own rule, the same on every store (the README's "Bad input").
EMPTY_AT_0_REFUSED_BELOW = [
    lambda q, n: q.list_jobs(limit=n),
    lambda q, n: q.list_jobs_filtered(limit=n),
    lambda q, n: q.list_jobs_after(limit=n)[0],
    lambda q, n: q.list_jobs_filtered_after(limit=n)[0],
    lambda q, n: q.list_archived(limit=n),
    lambda q, n: q.list_archived_after(limit=n)[0],
    lambda q, n: q.dead_letters(limit=n),
    lambda q, n: q.dead_letters_after(limit=n)[0],
    lambda q, n: q.dead_letters_by_task("t", limit=n),
    lambda q, n: q.query_task_logs(limit=n),
]
EMPTY_BELOW_1 = [
    lambda q, n: q.read_topic_messages("log-t", "reader", n),
    lambda q, n: q.lease_topic_messages("log-t", "reader", n, 1000),
]
ONE_RUN_BELOW_1 = [
    lambda q, n: q.list_workflow_runs(limit=n),
    lambda q, n: q.list_workflow_runs_after(limit=n)[0],
]


def test_a_limit_below_1_reads_by_its_listings_rule_on_every_store(store):
    q = store.q
    q.enqueue("t", b"p")
    q.cancel_job(q.enqueue("t", b"p").id)
    q.write_task_log("j", "t", "info", "m")
    q.declare_topic("log-t", "log")
    q.register_subscription("log-t", "reader", "handle", mode="log")
    q.publish("log-t", b"m")
    dag, meta = PyWorkflowBuilder().serialize()
    for _ in range(2):
        q.submit_workflow("empty", 1, dag, meta, {})
    for listing in EMPTY_AT_0_REFUSED_BELOW:
        assert listing(q, 0) == []
        with pytest.raises(ValueError, match="^limit (and offset )?must be non-negative$"):
            listing(q, -5)
    for listing in EMPTY_BELOW_1:
        assert listing(q, 0) == [] and listing(q, -5) == []
    assert len(q.read_topic_messages("log-t", "reader", 10)) == 1  # none was leased above
    for listing in ONE_RUN_BELOW_1:
        assert len(listing(q, 0)) == len(listing(q, -5)) == 1
        assert len(listing(q, 10)) == 2
