"""A worker whose start meets an outage tells it like any other: on Redis, with the server frozen from the run's first
write naming its id (the take of its registry entry) on, the worker logs the outage's WARNING while its start waits,
and once the server answers again it tells the outage's end, starts and completes a job."""

import uuid
from urllib.parse import urlsplit

import cloudpickle

from durability_helpers import cuttable_proxy, pinging_worker_behind, through, wait_for

from tarvon._tarvon import VeZadad


def test_a_worker_whose_start_meets_a_frozen_redis_tells_the_outage(redis_url, tmp_path):
    ns = f"start-{uuid.uuid4().hex[:8]}"
    worker_id = f"w-{uuid.uuid4()}"
    producer = VeZadad(backend="redis", db_url=redis_url, namespace=ns)
    with cuttable_proxy(urlsplit(redis_url).port) as proxy:
        proxy.freeze(after=worker_id.encode())
        store = {"backend": "redis", "db_url": through(redis_url, proxy.port), "namespace": ns,
                 "worker_id": worker_id}
        with pinging_worker_behind(proxy, tmp_path, store) as (worker, lines):
            assert wait_for(lambda: any("the store is unavailable" in line for line in lines), 60), lines
            assert not any(" started: store " in line for line in lines), lines
            proxy.thaw()
            assert wait_for(lambda: any("the store answers again" in line for line in lines), 60), lines
            job = producer.enqueue("ping", cloudpickle.dumps(((1,), {})))
            assert wait_for(lambda: producer.get_job(job.id).status == "complete", 60), lines
    assert worker.returncode == 0, "".join(lines)
